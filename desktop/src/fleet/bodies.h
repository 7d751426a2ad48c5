// The drune, device and enrollment-code commands as the dispatcher runs them, and how they learn
// which device is this computer.
#pragma once

#include <optional>
#include <string>

#include "desktop/src/agent/agent.h"
#include "desktop/src/lib/dispatcher.h"
#include "desktop/src/lib/state.h"

namespace corvella_desktop::fleet {

// This computer's device id as the agent reports it, asked afresh: none when agent.json is not in
// the agent folder (the agent is then not asked) or when the agent gives no status.
std::optional<std::string> this_device_id(const agent::Agent& agent);

// Plugs in drunes_view, drune_create, drune_rename, drune_delete, drune_member, devices_view,
// device_rename, device_remove and enrollment_codes. Each body takes the Session, the Agent and the
// SettingsFile from `state` when it runs (the last two exist once the setup step is done).
void register_fleet_bodies(lib::Dispatcher& dispatcher, const lib::ManagedState& state);

}  // namespace corvella_desktop::fleet
