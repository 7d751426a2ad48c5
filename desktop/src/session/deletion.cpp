#include "desktop/src/session/deletion.h"

#include "desktop/src/api/service.h"

namespace corvella_desktop::session {
namespace {

using api::Call;

bool check_id_ok(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-') return false;
  }
  return true;
}

}  // namespace

Result<records::Deletion> deletion_view(Session& session) {
  auto token = session_token(session.store());
  if (!token) return std::unexpected(token.error());
  return api::fetch<records::Deletion>(session.client(), session.api_base(),
                                       Call{"GET", "/me/deletion", std::nullopt, &token->text(), std::nullopt});
}

Result<SessionSummary> delete_account(Session& session, std::string_view confirm,
                                      const DeletionCleanup& cleanup) {
  if (confirm != "delete") return std::unexpected(records::command_error("not_confirmed"));
  auto token = session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto sent = api::send_api_request(session.client(), session.api_base(),
                                    Call{"DELETE", "/me", records::Json{{"confirm", "delete"}},
                                         &token->text(), std::nullopt});
  if (!sent) return std::unexpected(sent.error());
  if (!session.store().remove()) return std::unexpected(credential_store_error());
  session.clear_cached_account();
  SessionSummary view = session_view_record(session, false);
  if (cleanup.forget_agent) cleanup.forget_agent();
  if (cleanup.clear_drune) cleanup.clear_drune();
  return view;
}

Result<records::Identity> fetch_identity(Session& session, const Token& token) {
  auto reply = api::fetch<records::IdentityReply>(
      session.client(), session.api_base(), Call{"GET", "/me/identity", std::nullopt, &token.text(), std::nullopt});
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->identity);
}

Result<records::Identity> identity_view(Session& session) {
  auto token = session_token(session.store());
  if (!token) return std::unexpected(token.error());
  return fetch_identity(session, *token);
}

Result<records::Identity> identity_cancel(Session& session, std::string_view check_id) {
  if (!check_id_ok(check_id)) return std::unexpected(records::command_error("invalid"));
  auto token = session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto sent = api::send_api_request(
      session.client(), session.api_base(),
      Call{"DELETE", "/me/identity/" + std::string(check_id), std::nullopt, &token->text(), std::nullopt});
  if (!sent) return std::unexpected(sent.error());
  return fetch_identity(session, *token);
}

}  // namespace corvella_desktop::session
