#include "desktop/src/rules/computer.h"

#include "desktop/src/lib/answer.h"
#include "desktop/src/lib/commands.h"

namespace corvella_desktop::rules {
namespace {

using lib::Call;
using lib::JsonText;
using lib::Outcome;
using lib::answer;

}  // namespace

ComputerSummary computer(ComputerContext& c) { return agent_tick(c.agent, c.settings, c.line, c.probes); }

ComputerAnswer set_paused(ComputerContext& c, bool paused) {
  auto saved = update_settings(c.settings.path, [paused](Settings& settings) {
    settings.rules = normalised(settings.rules);
    settings.rules.paused_by_hand = paused;
    return true;
  });
  if (!saved) return std::unexpected(records::command_error("settings"));
  ComputerSummary summary = agent_tick(c.agent, c.settings, c.line, c.probes);
  if (!summary.agent.status) return std::unexpected(records::command_error("agent_silent"));
  return summary;
}

ComputerAnswer set_rules(ComputerContext& c, const Rules& rules) {
  auto saved = update_settings(c.settings.path, [&rules](Settings& settings) {
    Rules chosen = normalised(rules);
    chosen.paused_by_hand = settings.rules.paused_by_hand;
    settings.rules = chosen;
    return true;
  });
  if (!saved) return std::unexpected(records::command_error("settings"));
  return agent_tick(c.agent, c.settings, c.line, c.probes);
}

void register_computer_bodies(lib::Dispatcher& d, lib::ManagedState& state, std::function<Probes()> probes) {
  // Runs `body` with the managed state it needs; before the setup step made it, the call fails.
  auto with_context = [&state, probes](auto body) {
    return [&state, probes, body](Call& call) -> Outcome {
      auto agent = state.get<agent::Agent>();
      auto settings = state.get<SettingsFile>();
      if (!agent || !settings) return std::unexpected(JsonText(nlohmann::json("the agent supervisor is not ready")));
      auto line = state.get<StatusLine>();
      ComputerContext context{*agent, *settings, line.get(), probes()};
      return body(context, call);
    };
  };
  d.register_body("computer", with_context([](ComputerContext& c, Call&) -> Outcome {
                    return JsonText::raw(records::write(computer(c)));
                  }));
  d.register_body("set_paused", with_context([](ComputerContext& c, Call& call) -> Outcome {
                    return answer(set_paused(c, call.boolean("paused")));
                  }));
  d.register_body("set_rules", with_context([](ComputerContext& c, Call& call) -> Outcome {
                    auto rules = records::read_parsed<Rules>(call.value("rules"));
                    if (!rules)
                      return std::unexpected(
                          JsonText(nlohmann::json(lib::invalid_args_text("rules", call.command(), rules.error().reason))));
                    return answer(set_rules(c, *rules));
                  }));
}

}  // namespace corvella_desktop::rules
