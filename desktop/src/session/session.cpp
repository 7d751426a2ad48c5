#include "desktop/src/session/session.h"

#include <string.h>

#include "desktop/src/api/base_url.h"

namespace corvella_desktop::session {

std::optional<Account> Session::cached_account() const {
  std::lock_guard lock(mutex_);
  return cached_;
}

void Session::set_cached_account(Account account) {
  std::lock_guard lock(mutex_);
  cached_ = std::move(account);
}

void Session::clear_cached_account() {
  std::lock_guard lock(mutex_);
  cached_.reset();
}

Token::~Token() {
  if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
}

CommandError credential_store_error() { return records::command_error("credential_store"); }

Result<Token> session_token(CredentialStore& store) {
  auto got = store.get();
  if (!got) return std::unexpected(credential_store_error());
  if (!*got) return std::unexpected(records::command_error("unauthenticated"));
  Token token(std::move(**got));
  return token;
}

std::string write_session_summary(const SessionSummary& view) { return records::write(view); }

SessionSummary session_view_record(const Session& session, bool offline) {
  SessionSummary view;
  view.account = session.cached_account();
  view.signed_in = view.account.has_value();
  view.server = api::server_url(session.api_base());
  view.offline = offline;
  return view;
}

}  // namespace corvella_desktop::session
