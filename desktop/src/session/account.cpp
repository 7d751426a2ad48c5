#include "desktop/src/session/account.h"

#include "desktop/src/api/service.h"
#include "desktop/src/records/cursor.h"
#include "desktop/src/session/names.h"

namespace corvella_desktop::session {
namespace {

using api::Call;
using records::Json;

// Reads a sign-in or sign-up reply: stores the token, then caches the account.
Result<SessionSummary> take_session_reply(Session& session, const api::Reply& reply) {
  auto read = read_session_reply(reply);
  if (!read) return std::unexpected(read.error());
  Token token(std::move(read->session_token));
  if (!session.store().set(token.text())) return std::unexpected(credential_store_error());
  session.set_cached_account(std::move(read->account));
  return session_view_record(session, false);
}

}  // namespace

Result<records::SessionReply> read_session_reply(const api::Reply& reply) {
  // Read from the body's bytes, not repaired: a token is stored exactly as the service sent it,
  // so a token that is not UTF-8 makes the reply unreadable instead of being altered.
  if (!reply.body_complete) return std::unexpected(api::error_from_code("bad_answer"));
  auto record = records::read_reply<records::SessionReply>(reply.body);
  if (!record) return std::unexpected(api::error_from_code("bad_answer"));
  return std::move(*record);
}

Result<SessionSummary> session_view(Session& session) {
  auto stored = session.store().get();
  if (!stored) return std::unexpected(credential_store_error());
  if (!*stored) {
    session.clear_cached_account();
    return session_view_record(session, false);
  }
  Token token(std::move(**stored));
  auto me = api::fetch<records::MeReply>(session.client(), session.api_base(),
                                         Call{"GET", "/me", std::nullopt, &token.text(), std::nullopt});
  if (me) {
    session.set_cached_account(std::move(me->account));
    return session_view_record(session, false);
  }
  const CommandError& failure = me.error();
  if (failure.status == 401) {
    if (!session.store().remove()) return std::unexpected(credential_store_error());
    session.clear_cached_account();
    return session_view_record(session, false);
  }
  if (failure.code == "network") {
    SessionSummary view = session_view_record(session, true);
    view.signed_in = true;  // a token is stored; only the service is out of reach
    return view;
  }
  return std::unexpected(failure);
}

Result<SessionSummary> sign_in(Session& session, std::string_view email, const std::string& password) {
  std::string trimmed(records::trim_space(email));
  std::string label = agent_machine_name(read_computer_name());
  Json body = {{"email", trimmed}, {"label", label}, {"password", password}};
  auto reply = api::send_call(session.client(), session.api_base(),
                              Call{"POST", "/sessions", std::move(body), nullptr, std::nullopt});
  if (!reply) return std::unexpected(reply.error());
  return take_session_reply(session, *reply);
}

Result<SessionSummary> end_session(Session& session) {
  auto stored = session.store().get();
  if (!stored) return std::unexpected(credential_store_error());
  if (*stored) {
    Token token(std::move(**stored));
    // Whatever becomes of this request, the sign-in ends on this computer.
    (void)api::send_call(session.client(), session.api_base(),
                         Call{"DELETE", "/sessions/current", std::nullopt, &token.text(), std::nullopt});
  }
  if (!session.store().remove()) return std::unexpected(credential_store_error());
  session.clear_cached_account();
  return session_view_record(session, false);
}

Result<std::string> check_email(std::string_view email) {
  std::string trimmed(records::trim_space(email));
  if (trimmed.find('@') == std::string::npos || trimmed.size() > 254)
    return std::unexpected(records::command_error("bad_email"));
  return trimmed;
}

Result<SessionSummary> sign_up(Session& session, std::string_view email, const std::string& password,
                               std::string_view display_name) {
  auto checked = check_email(email);
  if (!checked) return std::unexpected(checked.error());
  if (records::count_chars(records::repair_utf8(password)) < 10)
    return std::unexpected(records::command_error("short_password"));
  std::string name(records::trim_space(display_name));
  Json body = {{"email", *checked}, {"password", password}};
  if (!name.empty()) body["display_name"] = name;
  auto reply = api::send_call(session.client(), session.api_base(),
                              Call{"POST", "/accounts", std::move(body), nullptr, std::nullopt});
  if (!reply) return std::unexpected(reply.error());
  return take_session_reply(session, *reply);
}

Result<std::monostate> request_reset(Session& session, std::string_view email) {
  auto checked = check_email(email);
  if (!checked) return std::unexpected(checked.error());
  auto reply = api::send_call(session.client(), session.api_base(),
                              Call{"POST", "/accounts/password_reset", Json{{"email", *checked}},
                                   nullptr, std::nullopt});
  if (!reply) return std::unexpected(reply.error());
  return std::monostate{};  // the body of a success is not read
}

}  // namespace corvella_desktop::session
