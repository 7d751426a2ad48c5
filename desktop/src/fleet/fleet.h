// The account's drunes and devices and the one-time enrollment codes: the steps of the drune and
// device commands and the views they answer.
//
// Every command reads the sign-in token first, checks each name and id before the request that
// carries it, sends its requests one after another (never retried), and answers the view read back
// from the service after a change. A change that succeeded stays made when a later step fails: the
// command then answers that step's error.
//
// This computer's device id comes from `here`, asked at most once per command; the drune commands
// keep the remembered drune of settings.json in step with what they changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/api/service.h"
#include "desktop/src/records/device.h"
#include "desktop/src/records/drune.h"
#include "desktop/src/session/session.h"

namespace corvella_desktop::fleet {

using session::Result;

// Gives this computer's device id, or none when the agent is not enrolled or does not answer.
using ThisDevice = std::function<std::optional<std::string>()>;

// The name of a drune or device as the service gets it: trimmed of Unicode white space at both
// ends, then 1 to 80 characters (not bytes) with no control character (U+0000..U+001F,
// U+007F..U+009F); else {bad_label, 0}.
Result<std::string> check_label(std::string_view name);

// GET /drunes, then GET /drunes/{id} for each listed drune in list order. A drune whose detail is
// gone (404) is left out; any other failure ends the read with its error.
Result<records::DrunesSummary> load_drunes(session::Session& session, const std::string& token,
                                           std::optional<std::string> this_device);

// GET /devices as the devices view.
Result<records::DevicesSummary> fetch_devices(session::Session& session, const std::string& token,
                                              std::optional<std::string> this_device);

// The commands. `settings` is the path of settings.json.
Result<records::DrunesSummary> drunes_view(session::Session& session, const ThisDevice& here);
Result<records::DrunesSummary> drune_create(session::Session& session, const ThisDevice& here,
                                            const std::string& name);
Result<records::DrunesSummary> drune_rename(session::Session& session, const ThisDevice& here,
                                            const std::filesystem::path& settings, const std::string& drune_id,
                                            const std::string& name);
Result<records::DrunesSummary> drune_delete(session::Session& session, const ThisDevice& here,
                                            const std::filesystem::path& settings, const std::string& drune_id);
Result<records::DrunesSummary> drune_member(session::Session& session, const ThisDevice& here,
                                            const std::filesystem::path& settings, const std::string& drune_id,
                                            const std::string& device_id, bool add);

Result<records::DevicesSummary> devices_view(session::Session& session, const ThisDevice& here);
Result<records::DevicesSummary> device_rename(session::Session& session, const ThisDevice& here,
                                              const std::string& device_id, const std::string& name);
// Refuses this computer itself with {this_computer, 0}.
Result<records::DevicesSummary> device_remove(session::Session& session, const ThisDevice& here,
                                              const std::string& device_id);

// POST /enrollment_codes {"count"}: 1 to 10 codes, answered as the service gave them.
Result<std::vector<records::Code>> enrollment_codes(session::Session& session, uint8_t count);

}  // namespace corvella_desktop::fleet
