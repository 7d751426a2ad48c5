// The owner's own model servers: the list in models.json and the proxy that forwards inference
// requests to "{url}/v1/chat/completions", answered whole or streamed as server-sent events. Every
// failure of the proxy becomes a status and one error body, never an exception. The hosted models
// use the same proxy through a one-model list.
//
// A `Set` is built once and only read afterwards: any number of threads may call `chat` and
// `chat_stream` on it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/common/context.h"
#include "agent/common/error.h"

namespace corvella_agent::models {

// One entry of models.json.
struct Model {
  std::string name;
  std::string url;
  std::string served_name;     // replaces the request's "model" when set
  int64_t context_tokens = 0;  // 0: not given
  std::string api_key_file;    // empty: no key
};

// A model as the reports name it: {"name", "context_tokens" or null}.
struct Listed {
  std::string name;
  std::optional<int64_t> context_tokens;
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  bool operator==(const Listed&) const = default;
};

// A status and a body (JSON text) as the link sends them back.
struct Answer {
  int status = 0;
  std::string body;
};

// The error answer {"error":{"message":...,"type":"corvella_agent"}}.
[[nodiscard]] Answer problem(int status, std::string_view message);

// Gives one piece to whoever asked: the text of one JSON object, already checked, with no white
// space around it. An error stops the stream.
using Sender = std::function<common::Status(const std::string& piece)>;

// True for a model name: 1 to 80 characters, the first an ASCII letter or digit, the others ASCII
// letters, digits, '.', '_', ':' or '-'.
[[nodiscard]] bool valid_name(std::string_view name);
// True for "localhost" and the loopback addresses (127.0.0.0/8, ::1).
[[nodiscard]] bool loopback(std::string_view host);

// The entries of a models.json text, unchecked; `list_name` names it in messages.
[[nodiscard]] common::Result<std::vector<Model>> read_list(const std::string& list_name, std::string_view text);

// Limits of the proxy; tests shorten the time limits.
struct Limits {
  std::chrono::milliseconds chat_time{110'000};    // a whole plain exchange
  std::chrono::milliseconds stream_time{600'000};  // a whole streamed exchange
  std::string ca_file;                             // trust anchors for https servers; empty: the system's
  // A streamed answer whose pieces come faster than this is read this often, several pieces at a
  // time, rather than with a wake-up for each (a piece that comes alone is read at once).
  std::chrono::microseconds gather{250};
};

inline constexpr size_t kMaxModels = 16;
inline constexpr size_t kMaxPlainAnswer = 1'048'576;
inline constexpr size_t kMaxStreamPayload = 4'194'304;
inline constexpr size_t kMaxLine = 262'144;

class Set {
 public:
  Set() = default;

  // Reads models.json: a missing file gives an empty list.
  [[nodiscard]] static common::Result<Set> load(const std::string& path, Limits limits = {});
  // Checks a list; `list_name` names it in messages (a path, or "hosted").
  [[nodiscard]] static common::Result<Set> of(const std::string& list_name, const std::vector<Model>& models,
                                              Limits limits = {});

  [[nodiscard]] bool has(const std::string& name) const { return by_name_.contains(name); }
  [[nodiscard]] size_t size() const { return order_.size(); }
  // The models in file order, as the reports name them.
  [[nodiscard]] std::vector<Listed> listed() const;

  // A plain exchange (110 s in all).
  [[nodiscard]] Answer chat(const common::ContextPtr& ctx, const std::string& name, std::string_view body) const;
  // A streamed exchange (600 s in all): each event's JSON object goes to `send`; the end answers
  // 200 {"done":true}.
  [[nodiscard]] Answer chat_stream(const common::ContextPtr& ctx, const std::string& name, std::string_view body,
                                   const Sender& send) const;

 private:
  std::map<std::string, Model> by_name_;
  std::vector<std::string> order_;
  Limits limits_;
};

}  // namespace corvella_agent::models
