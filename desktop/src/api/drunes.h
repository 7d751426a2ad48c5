// The service requests about the account's drunes and devices that pairing, uninstall and the
// fleet commands share, and the three that only the drune commands make.
//
// Each takes the service client and the API base (the Session's), and the sign-in token that its
// caller has already taken. Ids are checked with valid_id before anything is sent: a refused id is
// {bad_answer, 0, none} and no request goes out. None of them keeps anything.
#pragma once

#include <string>
#include <vector>

#include "desktop/src/api/service.h"
#include "desktop/src/records/drune.h"

namespace corvella_desktop::api {

// GET /drunes: the account's drunes in the service's order (an empty list is valid).
Result<std::vector<records::Drune>> list_drunes(Client& client, const std::string& api_base,
                                                const std::string& token);

// POST /drunes {"name"}: the name is sent exactly as given (callers check it); the drune the
// service made.
Result<records::Drune> create_drune(Client& client, const std::string& api_base, const std::string& token,
                                    const std::string& name);

// PUT /drunes/{drune}/devices/{device}, no body. The drune id is checked first.
Result<void> add_device_to_drune(Client& client, const std::string& api_base, const std::string& token,
                                 const std::string& drune_id, const std::string& device_id);

// DELETE /devices/{device}, no body. 404 counts as done (the device is gone already); the body of
// a reply is never read.
Result<void> remove_device(Client& client, const std::string& api_base, const std::string& token,
                           const std::string& device_id);

// GET /drunes/{id}: one drune with its machines.
Result<records::DruneDetail> fetch_drune(Client& client, const std::string& api_base, const std::string& token,
                                         const std::string& drune_id);

// PATCH /drunes/{id} {"name"}.
Result<void> rename_drune(Client& client, const std::string& api_base, const std::string& token,
                          const std::string& drune_id, const std::string& name);

// DELETE /drunes/{id}, no body. A 404 is a failure here.
Result<void> delete_drune(Client& client, const std::string& api_base, const std::string& token,
                          const std::string& drune_id);

// DELETE /drunes/{drune}/devices/{device}, no body. The drune id is checked first.
Result<void> remove_device_from_drune(Client& client, const std::string& api_base, const std::string& token,
                                      const std::string& drune_id, const std::string& device_id);

}  // namespace corvella_desktop::api
