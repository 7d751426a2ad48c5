#include "desktop/src/public/public.h"

#include "desktop/src/api/public_drunes.h"
#include "desktop/src/records/checks.h"
#include "desktop/src/records/cursor.h"

namespace corvella_desktop::public_drunes {

using api::error_from_code;

std::string search_text(std::string_view q) {
  std::string_view text = records::trim_space(q);
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size() && chars < search_chars; ++chars) {
    auto lead = static_cast<unsigned char>(text[end]);
    std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    end = std::min(text.size(), end + n);
  }
  return std::string(text.substr(0, end));
}

Result<std::vector<records::PublicDrune>> public_drunes(session::Session& session, std::string_view q) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  return api::search_public_drunes(session.client(), session.api_base(), token->text(), search_text(q));
}

Result<records::PublicChat> public_chat(session::Session& session, const std::string& drune_id) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  if (!records::valid_id(drune_id)) return std::unexpected(error_from_code("bad_answer"));
  return api::get_public_chat(session.client(), session.api_base(), token->text(), drune_id);
}

Result<records::PublicSummary> public_view(session::Session& session, const AgentStatus& agent_status) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto status = agent_status();
  if (!status) return std::unexpected(error_from_code("agent_silent"));
  const std::string& device_id = status->device_id;
  auto memberships = api::fetch_memberships(session.client(), session.api_base(),
                                            api::Call{"GET", "/drune_memberships", std::nullopt, nullptr, std::nullopt},
                                            token->text());
  if (!memberships) return std::unexpected(memberships.error());
  auto devices = api::get_device_activity(session.client(), session.api_base(), token->text());
  if (!devices) return std::unexpected(devices.error());
  records::PublicSummary summary;
  summary.member_of = records::membership_of_device(std::move(memberships->memberships), device_id);
  summary.activity = records::activity_of_device(*devices, device_id);
  return summary;
}

Result<std::optional<records::Membership>> public_member(session::Session& session, const AgentStatus& agent_status,
                                                         const std::string& drune_id, bool attach) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto status = agent_status();
  if (!status) return std::unexpected(error_from_code("agent_silent"));
  const std::string& device_id = status->device_id;
  if (!records::valid_id(drune_id) || !records::valid_id(device_id))
    return std::unexpected(error_from_code("bad_answer"));
  api::Call call{attach ? "PUT" : "DELETE", "/public_drunes/" + drune_id + "/members/" + device_id, std::nullopt,
                 nullptr, std::nullopt};
  if (attach) call.body = records::Json{{"terms", "free"}};
  auto memberships = api::fetch_memberships(session.client(), session.api_base(), std::move(call), token->text());
  if (!memberships) return std::unexpected(memberships.error());
  return records::membership_of_device(std::move(memberships->memberships), device_id);
}

}  // namespace corvella_desktop::public_drunes
