#include "desktop/src/specs/specs.h"

#include <system_error>

#include "desktop/src/api/service.h"
#include "desktop/src/records/checks.h"
#include "desktop/src/records/device.h"

namespace corvella_desktop::specs {
namespace {

using api::Call;
using records::command_error;

}  // namespace

Result<std::optional<Specs>> fetch_device_specs(session::Session& session, const session::Token& token,
                                                const std::string& device_id) {
  auto fleet = api::fetch<records::FleetReply>(session.client(), session.api_base(),
                                               Call{"GET", "/fleet", std::nullopt, &token.text(), std::nullopt});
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
      Call{"POST", "/devices/" + status->device_id + "/retest", std::nullopt, &token->text(), std::nullopt});
  if (!asked) return std::unexpected(asked.error());
  return fetch_device_specs(session, *token, status->device_id);
}

Result<TestSummary> test_computer(const std::filesystem::path& program, const Benchmark& benchmark) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec)) return std::unexpected(command_error("no_agent"));
  std::optional<std::expected<records::Json, std::string>> outcome;
  try {
    outcome = benchmark();
  } catch (...) {
    // The run ended without giving a result or a reason.
  }
  if (!outcome) return std::unexpected(command_error("agent_silent"));
  if (*outcome) return records::test_passed(std::move(**outcome));
  return records::test_failed(outcome->error());
}

}  // namespace corvella_desktop::specs
