// The frames of a notebook session's relay as the service sends them: one JSON object per relay
// message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvella_agent::access {

struct RelayFrame {
  std::string t;
  int64_t id = 0;
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> protocols;
  bool bin = false;
  std::string data;
};

// Reads one frame; nothing when the text is not a JSON object or a known key holds a value of
// another type (a null counts as absent, unknown keys and header pairs of another shape are
// skipped).
[[nodiscard]] std::optional<RelayFrame> read_relay_frame(const std::string& text);

}  // namespace corvella_agent::access
