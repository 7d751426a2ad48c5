// The service requests of the public drune directory, their chat terms, and the lending of this
// computer to one. Ids are checked by the callers before they come here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/api/service.h"
#include "desktop/src/records/activity.h"
#include "desktop/src/records/public_drune.h"

namespace corvella_desktop::api {

// `text` as one value of an application/x-www-form-urlencoded query, over its UTF-8 bytes: ASCII
// letters, digits and * - . _ stay, a space becomes '+', every other byte "%XX" (upper case).
std::string form_encode(std::string_view text);

// GET /public_drunes?q=..., the search text sent as given (an empty one as "q=").
Result<std::vector<records::PublicDrune>> search_public_drunes(Client& client, const std::string& api_base,
                                                               const std::string& token, std::string_view text);

// GET /public_drunes/{drune}/models: the models to chat with and the allowance.
Result<records::PublicChat> get_public_chat(Client& client, const std::string& api_base, const std::string& token,
                                            const std::string& drune_id);

// Sends `call` (method, path, body; the bearer token is added) and reads the reply as the account's
// memberships.
Result<records::Memberships> fetch_memberships(Client& client, const std::string& api_base, Call call,
                                               const std::string& token);

// GET /devices read for each device's id and activity only.
Result<std::vector<records::ActivityReply::Device>> get_device_activity(Client& client, const std::string& api_base,
                                                                         const std::string& token);

}  // namespace corvella_desktop::api
