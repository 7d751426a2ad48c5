// The enrolled identity of this machine and its file, agent.json: one JSON object indented by two
// spaces, written atomically with mode 0600 in a folder of mode 0700. The functions keep no state.
#pragma once

#include <string>

#include "agent/common/error.h"

namespace corvella_agent::enroll {

struct Identity {
  std::string server;        // the service's base URL, without a trailing "/"
  std::string device_id;     // never empty in a loaded identity
  std::string token;         // the device token
  std::string name;          // the machine's name as the service holds it
  std::string manifest_key;  // the service's Ed25519 signing key in hex; empty until pinned
};

// Writes `identity` to `path` (folders made with mode 0700, the file 0600, through "<path>.tmp").
[[nodiscard]] common::Status save(const std::string& path, const Identity& identity);

// Reads the identity at `path`. A file that does not hold one fails with
// "<path> does not hold an identity; enroll again".
[[nodiscard]] common::Result<Identity> load(const std::string& path);

// Deletes the identity file; one that is not there counts as removed.
[[nodiscard]] common::Status remove(const std::string& path);

// The identity file in the user's configuration folder: <config>/corvella/agent.json.
[[nodiscard]] common::Result<std::string> default_path();

// The stored form of `identity` exactly as `save` writes it (no line break at the end).
[[nodiscard]] std::string stored_text(const Identity& identity, const std::string& token_kept = "",
                                      const std::string& token_sealed = "");

}  // namespace corvella_agent::enroll
