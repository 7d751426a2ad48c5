// The sign-in token in the system keyring (Secret Service on the session bus): one entry found by
// service = the application identifier and user "session". Nothing is cached between calls, so
// an entry changed by another program is seen at the next call.
//
// The calls are synchronous over the session bus; a locked keyring makes the call wait for the
// user's answer to the unlock prompt.
#pragma once

#include "desktop/src/session/session.h"

namespace corvella_desktop::session {

// The application identifier: names the keyring entry's service (and the application folders).
inline constexpr std::string_view application_identifier = "app.corvella.desktop";

class KeyringStore : public CredentialStore {
 public:
  explicit KeyringStore(std::string service = std::string(application_identifier))
      : service_(std::move(service)) {}

  std::expected<std::optional<std::string>, std::string> get() override;
  std::expected<void, std::string> set(const std::string& token) override;
  std::expected<void, std::string> remove() override;

 private:
  std::string service_;
};

}  // namespace corvella_desktop::session
