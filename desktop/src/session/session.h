// The desktop program's one piece of sign-in state: the API base, the one service client, the
// account as last seen, and the store of the sign-in token. The token itself lives only in the
// store: it is read afresh for every call that needs it and never kept here.
//
// One Session is shared by every command task; only the cached account changes, under its lock.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/api/client.h"
#include "desktop/src/records/account.h"
#include "desktop/src/records/error.h"

namespace corvella_desktop::session {

using records::Account;
using records::CommandError;

template <class T>
using Result = std::expected<T, CommandError>;

// Where the sign-in token lives. Error texts are never shown or logged: every caller turns them
// into {credential_store, 0, none}.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored token, none when there is no entry, or an error text.
  virtual std::expected<std::optional<std::string>, std::string> get() = 0;
  // Stores the token, creating the entry or replacing its secret.
  virtual std::expected<void, std::string> set(const std::string& token) = 0;
  // Removes the entry; no entry counts as success.
  virtual std::expected<void, std::string> remove() = 0;
};

class Session {
 public:
  Session(std::string api_base, std::shared_ptr<api::Client> client,
          std::shared_ptr<CredentialStore> store)
      : api_base_(std::move(api_base)), client_(std::move(client)), store_(std::move(store)) {}

  const std::string& api_base() const { return api_base_; }
  api::Client& client() const { return *client_; }
  CredentialStore& store() const { return *store_; }

  std::optional<Account> cached_account() const;
  void set_cached_account(Account account);
  void clear_cached_account();

 private:
  const std::string api_base_;
  const std::shared_ptr<api::Client> client_;
  const std::shared_ptr<CredentialStore> store_;
  mutable std::mutex mutex_;
  std::optional<Account> cached_;
};

// A token taken from the store for one command; its bytes are wiped when it goes.
class Token {
 public:
  explicit Token(std::string text) : text_(std::move(text)) {}
  Token(Token&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  Token& operator=(Token&&) = delete;
  ~Token();
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The token rule, run first by every command that needs the token: none stored gives
// {unauthenticated, 401}, a store failure {credential_store, 0}.
Result<Token> session_token(CredentialStore& store);

// {credential_store, 0, none}; the store's own text is dropped.
CommandError credential_store_error();

// The session view answered to the page.
struct SessionSummary {
  bool signed_in = false;
  std::optional<Account> account;
  std::string server;
  bool offline = false;

  static constexpr std::string_view record_name = "SessionSummary";
  static constexpr auto fields() {
    using records::field;
    return std::tuple{field("signed_in", &SessionSummary::signed_in),
                      field("account", &SessionSummary::account),
                      field("server", &SessionSummary::server),
                      field("offline", &SessionSummary::offline)};
  }
};

// The view as the page gets it: {"signed_in","account","server","offline"}, compact.
std::string write_session_summary(const SessionSummary& view);

// The view from the cache alone: signed in exactly when an account is cached.
SessionSummary session_view_record(const Session& session, bool offline);

}  // namespace corvella_desktop::session
