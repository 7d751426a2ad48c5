// The pairing commands as the dispatcher runs them: pair, join_drune, unpair and uninstall, each
// taking the managed Agent, SettingsFile, StatusLine and Leaving from the state at every call.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "desktop/src/lib/autostart.h"
#include "desktop/src/lib/dispatcher.h"
#include "desktop/src/lib/state.h"
#include "desktop/src/session/session.h"

namespace corvella_desktop::pairing {

// The start-at-login facility of the running program, or why it cannot be had.
using AutostartSource = std::function<std::expected<lib::Autostart, std::string>()>;

void register_pairing_bodies(lib::Dispatcher& dispatcher, lib::ManagedState& state,
                             std::shared_ptr<session::Session> session, AutostartSource autostart);

}  // namespace corvella_desktop::pairing
