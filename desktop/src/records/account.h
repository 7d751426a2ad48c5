// Account and identity records: who is signed in, what deleting the account means, and where the
// identity check stands.
#pragma once

#include "desktop/src/records/record.h"

namespace corvella_desktop::records {

// The signed-in account; inside the sign-in, sign-up and "who am I" replies, and the session view.
struct Account {
  std::string id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  bool confirmed = false;

  static constexpr std::string_view record_name = "Account";
  static constexpr std::size_t shortest = 3;
  static constexpr auto fields() {
    return std::tuple{required("id", &Account::id), optional("email", &Account::email),
                      optional("display_name", &Account::display_name),
                      defaulted("confirmed", &Account::confirmed)};
  }
};

// The reply of signing in (POST /sessions) and signing up (POST /accounts).
struct SessionReply {
  Account account;
  std::string session_token;

  static constexpr std::string_view record_name = "SessionReply";
  static constexpr std::size_t shortest = 2;
  static constexpr auto fields() {
    return std::tuple{required("account", &SessionReply::account),
                      required("session_token", &SessionReply::session_token)};
  }
};

// The reply of GET /me.
struct MeReply {
  Account account;

  static constexpr std::string_view record_name = "MeReply";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() { return std::tuple{required("account", &MeReply::account)}; }
};

// What deleting the account gives up, in subcredits.
struct Forfeits {
  int64_t purchased = 0;
  int64_t promotional = 0;

  static constexpr std::string_view record_name = "Forfeits";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() {
    return std::tuple{defaulted("purchased", &Forfeits::purchased),
                      defaulted("promotional", &Forfeits::promotional)};
  }
};

// The reply of GET /me/deletion, answered to the page as read.
struct Deletion {
  bool can_delete = false;
  std::vector<std::string> reasons;
  std::optional<std::string> detail;
  Forfeits forfeits;

  static constexpr std::string_view record_name = "Deletion";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() {
    return std::tuple{required("can_delete", &Deletion::can_delete),
                      defaulted("reasons", &Deletion::reasons), optional("detail", &Deletion::detail),
                      defaulted("forfeits", &Deletion::forfeits)};
  }
};

// One identity check; the page passes its id back to cancel it.
struct IdentityCheck {
  std::string id;
  std::optional<std::string> status;
  std::optional<std::string> method;
  std::optional<std::string> reason;
  std::optional<std::string> submitted_at;

  static constexpr std::string_view record_name = "IdentityCheck";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() {
    return std::tuple{required("id", &IdentityCheck::id), optional("status", &IdentityCheck::status),
                      optional("method", &IdentityCheck::method),
                      optional("reason", &IdentityCheck::reason),
                      optional("submitted_at", &IdentityCheck::submitted_at)};
  }
};

// The user's identity check as the service reports it; answered to the page as read.
struct Identity {
  bool required_ = false;
  std::optional<std::string> method;
  bool verified = false;
  std::optional<IdentityCheck> check;

  static constexpr std::string_view record_name = "Identity";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() {
    return std::tuple{defaulted("required", &Identity::required_),
                      optional("method", &Identity::method),
                      defaulted("verified", &Identity::verified), optional("check", &Identity::check)};
  }
};

// The reply of GET /me/identity.
struct IdentityReply {
  Identity identity;

  static constexpr std::string_view record_name = "Reply";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() {
    return std::tuple{required("identity", &IdentityReply::identity)};
  }
};

}  // namespace corvella_desktop::records
