#include "desktop/src/specs/specs.h"

#include <system_error>

#include "desktop/src/agent/control.h"
#include "desktop/src/agent/subcommands.h"
#include "desktop/src/api/service.h"
#include "desktop/src/lib/answer.h"
#include "desktop/src/lib/panic.h"
#include "desktop/src/records/checks.h"
#include "desktop/src/records/device.h"

namespace corvella_desktop::specs {
namespace {

using lib::Call;
using lib::JsonText;
using lib::Outcome;
using lib::answer;
using records::command_error;

Outcome not_ready() { return std::unexpected(JsonText(nlohmann::json("the agent supervisor is not ready"))); }

AgentStatus status_of(std::shared_ptr<agent::Agent> agent) {
  return [agent] { return agent::agent_control_call(*agent, "GET", agent::status_path); };
}

}  // namespace

Result<std::optional<Specs>> fetch_device_specs(session::Session& session, const session::Token& token,
                                                const std::string& device_id) {
  auto fleet = api::fetch<records::FleetReply>(session.client(), session.api_base(),
                                               api::Call{"GET", "/fleet", std::nullopt, &token.text(), std::nullopt});
  if (!fleet) return std::unexpected(fleet.error());
  return records::specs_of_device(fleet->devices, device_id);
}

Result<std::optional<Specs>> specs(session::Session& session, const AgentStatus& agent_status) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto status = agent_status();
  if (!status) return std::unexpected(command_error("agent_silent"));
  return fetch_device_specs(session, *token, status->device_id);
}

Result<std::optional<Specs>> retest(session::Session& session, const AgentStatus& agent_status) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto status = agent_status();
  if (!status) return std::unexpected(command_error("agent_silent"));
  if (!records::valid_id(status->device_id)) return std::unexpected(command_error("bad_answer"));
  auto asked = api::fetch<records::RetestReply>(
      session.client(), session.api_base(),
      api::Call{"POST", "/devices/" + status->device_id + "/retest", std::nullopt, &token->text(), std::nullopt});
  if (!asked) return std::unexpected(asked.error());
  return fetch_device_specs(session, *token, status->device_id);
}

Result<TestSummary> test_computer(const std::filesystem::path& program, const Benchmark& benchmark) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec)) return std::unexpected(command_error("no_agent"));
  std::optional<std::expected<records::RawJson, std::string>> outcome;
  try {
    outcome = benchmark();
  } catch (...) {
    // The run broke off without a result or a reason: a panic like any other, reported through the
    // panic hook; the page hears that the agent gave no answer.
    lib::raise_panic(lib::panic_of_current_exception());
  }
  if (!outcome) return std::unexpected(command_error("agent_silent"));
  if (*outcome) return records::test_passed(std::move(**outcome));
  return records::test_failed(outcome->error());
}

void register_specs_bodies(lib::Dispatcher& d, lib::ManagedState& state, std::shared_ptr<session::Session> s) {
  d.register_body("specs", [s, &state](Call&) -> Outcome {
    auto agent = state.get<agent::Agent>();
    if (!agent) return not_ready();
    return answer(specs(*s, status_of(agent)));
  });
  d.register_body("retest", [s, &state](Call&) -> Outcome {
    auto agent = state.get<agent::Agent>();
    if (!agent) return not_ready();
    return answer(retest(*s, status_of(agent)));
  });
  d.register_body("test_computer", [&state](Call&) -> Outcome {
    auto agent = state.get<agent::Agent>();
    if (!agent) return not_ready();
    return answer(test_computer(agent->program, [agent] { return agent::run_benchmark_task(agent); }));
  });
}

}  // namespace corvella_desktop::specs
