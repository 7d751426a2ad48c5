// The commands of the "This computer" screen: `computer` shows this computer and its agent,
// `set_paused` pauses or resumes the agent by hand, `set_rules` changes when it may work. The two
// that change something save settings.json first and then run the tick at once, so the agent is
// paused or resumed before they answer; all three answer the tick's ComputerSummary.
#pragma once

#include <expected>

#include "desktop/src/lib/dispatcher.h"
#include "desktop/src/lib/state.h"
#include "desktop/src/records/error.h"
#include "desktop/src/rules/tick.h"

namespace corvella_desktop::rules {

// What the three commands work on.
struct ComputerContext {
  agent::Agent& agent;
  const SettingsFile& settings;
  const StatusLine* line;
  Probes probes = system_probes();
};

using ComputerAnswer = std::expected<ComputerSummary, records::CommandError>;

[[nodiscard]] ComputerSummary computer(ComputerContext& context);
// Stores paused_by_hand (with the rules normalised) and runs the tick. Errors: settings (nothing
// run), agent_silent (stored, but the agent gave no status).
[[nodiscard]] ComputerAnswer set_paused(ComputerContext& context, bool paused);
// Stores the six rule values of `rules` (normalised; its paused_by_hand is ignored) and runs the
// tick. Error: settings.
[[nodiscard]] ComputerAnswer set_rules(ComputerContext& context, const Rules& rules);

// Plugs in computer, set_paused and set_rules; each call takes the managed Agent, SettingsFile and
// StatusLine from `state`.
void register_computer_bodies(lib::Dispatcher& dispatcher, lib::ManagedState& state,
                              std::function<Probes()> probes = [] { return system_probes(); });

}  // namespace corvella_desktop::rules
