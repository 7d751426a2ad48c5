// A credential store in memory, with failures on demand, for tests of the commands' logic. The
// real keyring is tested on its own bus (desktop/src/session/keyring_test.cpp). Like the keyring,
// it may be called from several commands' threads at once; tests set its fields while no command
// runs.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/session/session.h"

namespace corvella_testing {

class MemoryStore : public corvella_desktop::session::CredentialStore {
 public:
  std::optional<std::string> token;
  bool fail_get = false, fail_set = false, fail_remove = false;
  std::atomic<int> gets{0};

  std::expected<std::optional<std::string>, std::string> get() override {
    std::lock_guard lock(mu_);
    ++gets;
    if (fail_get) return std::unexpected(std::string("keyring locked"));
    return token;
  }
  std::expected<void, std::string> set(const std::string& t) override {
    std::lock_guard lock(mu_);
    if (fail_set) return std::unexpected(std::string("write refused"));
    token = t;
    return {};
  }
  std::expected<void, std::string> remove() override {
    std::lock_guard lock(mu_);
    if (fail_remove) return std::unexpected(std::string("remove refused"));
    token.reset();
    return {};
  }

 private:
  std::mutex mu_;
};

}  // namespace corvella_testing
