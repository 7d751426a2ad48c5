// SSH sessions: the agent writes one forced-command line per session into the authorized_keys file
// of the tenant account "corvella-tenant"; a login with the customer's key runs `tenant-shell`,
// which runs `tenant-box` as root through sudo, which reads the session's terms and starts the
// customer's shell in the session's box until the session's expiry.
#pragma once

#include <chrono>
#include <functional>
#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/context.h"
#include "agent/common/error.h"
#include "agent/guard/manifest.h"

namespace corvella_agent::access {

// The machine's SSH settings.
struct SSH {
  std::string Address;         // "host:port" under which customers reach the SSH server
  std::string AuthorizedKeys;  // the tenant account's authorized_keys file
  std::string AgentPath;       // absolute path of the agent program, for the forced command

  struct Endpoint {
    std::string host;
    int port = 0;
  };
  [[nodiscard]] common::Result<Endpoint> endpoint() const;
  // Whether SSH sessions can be given.
  [[nodiscard]] common::Status Ready() const;
};

// CORVELLA_SSH_ADDRESS, CORVELLA_SSH_AUTHORIZED_KEYS (else ~corvella-tenant/.ssh/authorized_keys
// when the account exists) and the running program's own path.
[[nodiscard]] SSH SSHFromEnv();

inline constexpr const char* kTenantUser = "corvella-tenant";

// A shell's exit code carried as an error ("exit 7").
struct ExitError {
  int Code = 0;
  [[nodiscard]] common::Error error() const;
};
// Whether `e` carries a shell's exit code, and which.
[[nodiscard]] std::optional<int> exit_code_of(const common::Error& e);

// The session ids the service gives: lower-case UUIDs.
[[nodiscard]] bool valid_session_id(const std::string& id);

// --- the authorized_keys file ---

// The line for one session (expiry in seconds since 1970, written in local time).
[[nodiscard]] common::Result<std::string> keyLine(const std::string& agent_path, const std::string& session_id,
                                                  const std::string& public_key, int64_t expiry);
// The lines without those of `session_id`.
[[nodiscard]] std::vector<std::string> without(const std::vector<std::string>& lines,
                                               const std::string& session_id);
// Rewrites the file through `filter`, atomically, keeping its owner; one rewrite at a time.
[[nodiscard]] common::Status rewriteKeys(
    const std::string& file,
    const std::function<std::vector<std::string>(std::vector<std::string>)>& filter);
[[nodiscard]] common::Status InstallKey(const std::string& file, const std::string& agent_path,
                                        const std::string& session_id, const std::string& public_key,
                                        int64_t expiry);
[[nodiscard]] common::Status RemoveKey(const std::string& file, const std::string& session_id);
// Drops the session lines whose expiry is not after `now`.
[[nodiscard]] common::Status PruneKeys(const std::string& file, std::chrono::system_clock::time_point now);

// --- the session's terms, kept for tenant-box ---

// CORVELLA_STATE_DIR when set and not empty, else /run/corvella.
[[nodiscard]] std::string stateDir();
[[nodiscard]] std::string termsFile(const std::string& session_id);
[[nodiscard]] common::Status saveTerms(const guard::Order& order);
// Removes the terms (and what points at them) of a session.
void removeTerms(const std::string& session_id);
// Reads the terms of a session back as an order; the texts are those tenant-box reports.
[[nodiscard]] common::Result<guard::Order> loadTerms(const std::string& session_id);

// --- logins of a session ---

// Records a running `tenant-box` beside the session's terms file, so that the agent can end it when
// the session ends early. Gives the record's path (removed again by `forget_login`).
[[nodiscard]] std::string record_login(const std::string& terms_path, pid_t pid);
void forget_login(const std::string& record);
// Stops the logins of a session: SIGTERM, then SIGKILL to what is left after `grace`.
void stop_logins(const std::string& session_id, std::chrono::milliseconds grace);

// --- the sub-commands ---

// The body of `tenant-shell` (run as the tenant account by the SSH server).
[[nodiscard]] common::Status TenantShell(const std::string& session_id);
// The body of `tenant-box` (run as root through sudo).
[[nodiscard]] common::Status TenantBox(const std::string& session_id);

// Turns the outcome of a finished process into an ExitError; other errors pass unchanged.
[[nodiscard]] common::Status exitOf(int wait_status);

}  // namespace corvella_agent::access
