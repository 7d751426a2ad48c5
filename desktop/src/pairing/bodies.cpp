#include "desktop/src/pairing/bodies.h"

#include "desktop/src/config/config.h"
#include "desktop/src/lib/answer.h"
#include "desktop/src/lib/commands.h"
#include "desktop/src/pairing/pairing.h"
#include "desktop/src/pairing/uninstall.h"
#include "desktop/src/rules/settings.h"

namespace corvella_desktop::pairing {
namespace {

using lib::Call;
using lib::JsonText;
using lib::Outcome;
using lib::answer;

Outcome not_ready() { return std::unexpected(JsonText(nlohmann::json("the agent supervisor is not ready"))); }

// A record argument read by the record rules; the bridge's own refusal when it cannot be read.
template <class T>
std::expected<T, Outcome> record_argument(const Call& call, std::string_view name) {
  auto read = records::read_parsed<T>(call.value(name));
  if (!read)
    return std::unexpected(std::unexpected(
        JsonText(nlohmann::json(lib::invalid_args_text(name, call.command(), read.error().reason)))));
  return std::move(*read);
}

}  // namespace

void register_pairing_bodies(lib::Dispatcher& d, lib::ManagedState& state, std::shared_ptr<session::Session> s,
                             AutostartSource autostart) {
  d.register_body("pair", [s, &state](Call& call) -> Outcome {
    auto agent = state.get<agent::Agent>();
    auto settings = state.get<rules::SettingsFile>();
    if (!agent || !settings) return not_ready();
    return answer(pair(*s, *agent, settings->path, call.text("name")));
  });
  d.register_body("join_drune", [s, &state](Call& call) -> Outcome {
    auto drune = record_argument<records::Drune>(call, "drune");
    if (!drune) return drune.error();
    auto agent = state.get<agent::Agent>();
    auto settings = state.get<rules::SettingsFile>();
    if (!agent || !settings) return not_ready();
    return answer(join_drune(*s, *agent, settings->path, *drune));
  });
  d.register_body("unpair", [&state](Call&) -> Outcome {
    auto agent = state.get<agent::Agent>();
    auto settings = state.get<rules::SettingsFile>();
    if (!agent || !settings) return not_ready();
    auto line = state.get<StatusLine>();
    return answer(unpair(*agent, *settings, line.get()));
  });
  d.register_body("uninstall", [s, &state, autostart](Call& call) -> Outcome {
    auto choices = record_argument<records::Choices>(call, "choices");
    if (!choices) return choices.error();
    auto agent = state.get<agent::Agent>();
    auto leaving = state.get<Leaving>();
    if (!agent || !leaving) return not_ready();
    return answer(uninstall(*s, *agent, *leaving, autostart(), *choices, config::identifier));
  });
}

}  // namespace corvella_desktop::pairing
