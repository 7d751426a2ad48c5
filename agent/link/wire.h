// The link's wire forms: the socket address, frames, raw JSON pieces and the back-off wait.
// Internal to the link; pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/error.h"

namespace corvella_agent::link::wire {

// The WebSocket address for `server`: ws/wss, the path "/device/websocket" and the query
// "token=<escaped token>&vsn=2.0.0". Plain http is taken only for a loopback host, so that the
// token never travels in clear.
[[nodiscard]] common::Result<std::string> socket_address(const std::string& server,
                                                         const std::string& token);

// The text escaped for a URL query: letters, digits and "-_.~" kept, space as '+', every other
// byte as %XX.
[[nodiscard]] std::string query_escape(std::string_view text);

// `text` with the token, first as escaped for a query, then as it is, replaced by "[token]".
[[nodiscard]] std::string scrub_token(std::string_view text, std::string_view token);

// One channel frame. The payload is raw JSON.
struct Frame {
  std::string join_ref;
  std::string ref;
  std::string topic;
  std::string event;
  std::string payload;
};

// The frame as one JSON array: empty refs as null, an empty payload as {}.
[[nodiscard]] std::string encode(const Frame& frame);

// A message read as a frame: a JSON array of up to five elements (missing ones empty, further ones
// ignored); the first four are taken when they are texts, the fifth as raw JSON. Nothing when the
// message is not a JSON array.
[[nodiscard]] std::optional<Frame> decode(std::string_view message);

// True when `text` (white space around it allowed) is exactly one JSON value.
[[nodiscard]] bool valid_json(std::string_view text);
// How deep arrays and objects may nest in a value that the scanner takes.
inline constexpr int kMaxDepth = 512;

// The members of a JSON object as raw texts (a key given twice: the last counts). A null value
// reads as an empty object. Nothing when the text is neither.
[[nodiscard]] std::optional<std::map<std::string, std::string>> object_members(std::string_view text);

// The elements of a JSON array as raw texts; nothing when the text is not an array.
[[nodiscard]] std::optional<std::vector<std::string>> array_elements(std::string_view text);

// The typed fields of a record read from raw members. A field that is absent or null reads as its
// zero value; a field of another type makes the record unreadable (`ok` false).
class Fields {
 public:
  explicit Fields(std::string_view payload);
  bool ok() const { return ok_; }
  std::string text(const std::string& key);
  bool flag(const std::string& key);
  long long whole(const std::string& key);
  // The raw JSON text; empty when absent.
  std::string raw(const std::string& key);
  std::vector<std::string> texts(const std::string& key);
  // A nested record (absent or null: an empty one).
  Fields record(const std::string& key);
  // A list of records.
  std::vector<Fields> records(const std::string& key);

 private:
  Fields() = default;
  std::map<std::string, std::string> members_;
  bool ok_ = true;
};

// The wait before the next connection for back-off `b`: b/2 plus `u` (in [0, 1]) of b/2, whole
// nanoseconds.
[[nodiscard]] std::chrono::nanoseconds backoff_wait(std::chrono::nanoseconds b, double u);

// A JSON string literal for `text`.
[[nodiscard]] std::string json_text(std::string_view text);

}  // namespace corvella_agent::link::wire
