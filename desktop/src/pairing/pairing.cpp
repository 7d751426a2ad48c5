#include "desktop/src/pairing/pairing.h"

#include <thread>

#include "desktop/src/agent/subcommands.h"
#include "desktop/src/api/base_url.h"
#include "desktop/src/api/drunes.h"
#include "desktop/src/api/service.h"
#include "desktop/src/records/cursor.h"
#include "desktop/src/records/device.h"
#include "desktop/src/rules/settings.h"

namespace corvella_desktop::pairing {
namespace {

using records::command_error;
using Clock = std::chrono::steady_clock;

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Asks the service for one code for `name`; the first code of the reply.
Result<std::string> enrollment_code(session::Session& session, const session::Token& token, const std::string& name) {
  records::Json body = {{"names", records::Json::array({name})}};
  auto reply = api::fetch<records::PairingCodesReply>(
      session.client(), session.api_base(),
      api::Call{"POST", "/enrollment_codes", std::move(body), &token.text(), std::nullopt});
  if (!reply) return std::unexpected(reply.error());
  if (reply->codes.empty()) return std::unexpected(command_error("bad_answer"));
  return std::move(reply->codes.front().code);
}

// Checks the agent until it answers, it cannot run, or the wait is over.
std::optional<records::Status> wait_for_agent(agent::Agent& agent, AgentWait wait) {
  const auto deadline = Clock::now() + wait.limit;
  while (true) {
    records::AgentCheck check = agent::ensure_agent_running(agent);
    if (check.status) return std::move(check.status);
    if (check.trouble) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(wait.pause);
  }
}

}  // namespace

Result<std::string> check_computer_name(std::string_view name) {
  std::string_view trimmed = records::trim_space(name);
  if (trimmed.empty() || trimmed.size() > 40 || !ascii_alnum(trimmed.front()))
    return std::unexpected(command_error("bad_name"));
  for (char c : trimmed)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') return std::unexpected(command_error("bad_name"));
  return std::string(trimmed);
}

Result<records::PairSummary> pair(session::Session& session, agent::Agent& agent,
                                  const std::filesystem::path& settings, std::string_view name, AgentWait wait) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(agent.program, ec)) return std::unexpected(command_error("no_agent"));

  if (!agent::is_enrolled(agent.folder)) {
    auto trimmed = check_computer_name(name);
    if (!trimmed) return std::unexpected(trimmed.error());
    auto code = enrollment_code(session, *token, *trimmed);
    if (!code) return std::unexpected(code.error());
    // The agent's own words are not passed on: they may tell more than the page should show.
    auto enrolled = agent::enroll_agent(agent, api::server_url(session.api_base()), *code, *trimmed);
    if (!enrolled) return std::unexpected(command_error("enroll_failed"));
  }

  auto status = wait_for_agent(agent, wait);
  if (!status) return std::unexpected(command_error("agent_silent"));
  records::PairSummary answer;
  answer.device_id = status->device_id;

  auto drunes = api::list_drunes(session.client(), session.api_base(), token->text());
  if (!drunes) return std::unexpected(drunes.error());
  records::Drune target;
  if (drunes->empty()) {
    auto made = api::create_drune(session.client(), session.api_base(), token->text(), std::string(first_drune_name));
    if (!made) return std::unexpected(made.error());
    target = std::move(*made);
  } else if (drunes->size() == 1) {
    target = drunes->front();
  } else {
    answer.choose = std::move(*drunes);
    return answer;
  }
  auto joined = choose_drune(session, *token, settings, target, answer.device_id);
  if (!joined) return std::unexpected(joined.error());
  answer.drune = std::move(target);
  return answer;
}

Result<std::monostate> join_drune(session::Session& session, const agent::Agent& agent,
                                  const std::filesystem::path& settings, const records::Drune& drune) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto status = agent::agent_control_call(agent, "GET", agent::status_path);
  if (!status) return std::unexpected(command_error("agent_silent"));
  return choose_drune(session, *token, settings, drune, status->device_id);
}

Result<std::monostate> choose_drune(session::Session& session, const session::Token& token,
                                    const std::filesystem::path& settings, const records::Drune& drune,
                                    const std::string& device_id) {
  auto added = api::add_device_to_drune(session.client(), session.api_base(), token.text(), drune.id, device_id);
  if (!added) return std::unexpected(added.error());
  auto saved = rules::update_settings(settings, [&drune](rules::Settings& current) {
    current.drune = drune;
    return true;
  });
  if (!saved) return std::unexpected(command_error("settings"));
  return std::monostate{};
}

}  // namespace corvella_desktop::pairing
