// Taking this computer back out: `unpair` (the agent forgets its identity, the remembered drune is
// cleared, the computer view of a fresh tick is answered) and `uninstall` (this computer removed
// from the account when asked, then the agent stopped and forgotten, start at login off, the
// sign-in ended, Corvella's folders removed and an AppImage deleted, each step recorded in the
// report). Only the account step, and folders that cannot be found, make uninstall fail; every
// later failure is an entry of the report.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/src/agent/agent.h"
#include "desktop/src/lib/autostart.h"
#include "desktop/src/lib/state.h"
#include "desktop/src/records/about.h"
#include "desktop/src/rules/tick.h"
#include "desktop/src/session/session.h"

namespace corvella_desktop::pairing {

using session::Result;

// Forgets the identity (the agent stopped first; forget_failed), then clears the remembered drune
// (settings), then answers the computer view of a fresh tick (which starts no agent: it is no
// longer enrolled).
Result<records::ComputerSummary> unpair(agent::Agent& agent, const rules::SettingsFile& settings,
                                        const StatusLine* line, const rules::Probes& probes = rules::system_probes());

// Uninstall as above. `autostart` is the start-at-login facility, or why it cannot be had (then
// nothing about it is recorded); `identifier` names the application's folders.
Result<records::UninstallReport> uninstall(session::Session& session, agent::Agent& agent, Leaving& leaving,
                                           const std::expected<lib::Autostart, std::string>& autostart,
                                           const records::Choices& choices, std::string_view identifier);

}  // namespace corvella_desktop::pairing
