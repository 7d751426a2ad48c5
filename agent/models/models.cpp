#include "agent/models/models.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "agent/common/files.h"
#include "agent/common/text.h"
#include "agent/models/events.h"
#include "agent/models/http.h"

namespace corvella_agent::models {
namespace {

using common::fail;
using common::quote;
using json = nlohmann::ordered_json;

constexpr size_t kMaxKey = 4096;

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The bearer key of a key file, read anew for every request.
common::Result<std::string> read_key(const std::string& path) {
  auto text = common::read_file(path);
  if (!text) return fail("the key file " + path + " could not be read");
  std::string key(common::trim(*text));
  bool one_word = !key.empty() && key.size() <= kMaxKey &&
                  key.find_first_of("\r\n\t ") == std::string::npos;
  if (!one_word) return fail("the key file " + path + " must hold one key on one line");
  return key;
}

// Reads one models.json entry the way a lenient JSON decoder into a typed record would: unknown
// keys ignored, null and missing keys left empty, a value of another type an error.
common::Result<Model> model_from(const json& v) {
  Model m;
  if (v.is_null()) return m;
  if (!v.is_object()) return fail("an entry is not an object");
  auto text = [&](const char* key, std::string& out) -> common::Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_string()) return fail("\"" + std::string(key) + "\" is not a text");
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, out] : {std::pair{"name", &m.name}, std::pair{"url", &m.url},
                          std::pair{"served_name", &m.served_name}, std::pair{"api_key_file", &m.api_key_file}}) {
    if (auto st = text(key, *out); !st) return std::unexpected(st.error());
  }
  if (auto it = v.find("context_tokens"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail("\"context_tokens\" is not a whole number");
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return fail("\"context_tokens\" is too large");
    m.context_tokens = it->get<int64_t>();
  }
  return m;
}

std::string done_body() { return R"({"done":true})"; }

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 80 || !ascii_alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

bool loopback(std::string_view host) {
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 in dotted decimal.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    auto piece = host.substr(i, j - i);
    if (piece.empty() || piece.size() > 3) return false;
    int value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

nlohmann::ordered_json Listed::to_json() const {
  json j;
  j["name"] = name;
  j["context_tokens"] = context_tokens ? json(*context_tokens) : json(nullptr);
  return j;
}

Answer problem(int status, std::string_view message) {
  nlohmann::json body = {{"error", {{"message", std::string(message)}, {"type", "corvella_agent"}}}};
  return {status, body.dump()};
}

common::Result<std::vector<Model>> read_list(const std::string& list_name, std::string_view text) {
  std::vector<Model> list;
  try {
    json v = json::parse(text);
    if (!v.is_null()) {
      if (!v.is_array()) return fail(list_name + " is not a list of models: the file holds " + (v.is_object() ? "an object" : std::string("a ") + v.type_name()));
      for (const auto& entry : v) {
        auto m = model_from(entry);
        if (!m) return fail(list_name + " is not a list of models: " + m.error().text);
        list.push_back(std::move(*m));
      }
    }
  } catch (const json::exception& e) {
    return fail(list_name + " is not a list of models: " + e.what());
  }
  return list;
}

common::Result<Set> Set::load(const std::string& path, Limits limits) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return of(path, {}, limits);
  auto text = common::read_file(path);
  if (!text) return std::unexpected(text.error());
  auto list = read_list(path, *text);
  if (!list) return std::unexpected(list.error());
  return of(path, *list, limits);
}

common::Result<Set> Set::of(const std::string& list_name, const std::vector<Model>& models, Limits limits) {
  if (models.size() > kMaxModels)
    return fail(list_name + " lists " + std::to_string(models.size()) + " models; at most " + std::to_string(kMaxModels));
  Set set;
  set.limits_ = std::move(limits);
  for (const auto& given : models) {
    const std::string q = quote(given.name);
    if (!valid_name(given.name))
      return fail(list_name + ": " + q + " is not a model name (letters, digits, . _ : -, up to 80)");
    auto url = http::parse_url(given.url);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty())
      return fail(list_name + ": model " + q + " needs a url like http://127.0.0.1:8081");
    if (!given.api_key_file.empty()) {
      if (url->scheme != "https" && !loopback(url->host))
        return fail(list_name + ": model " + q + " has a key, so its url must be on this machine or https");
      if (auto key = read_key(given.api_key_file); !key)
        return fail(list_name + ": model " + q + ": " + key.error().text);
    }
    if (set.by_name_.contains(given.name))
      return fail(list_name + ": model " + q + " is listed twice");
    Model m = given;
    while (!m.url.empty() && m.url.back() == '/') m.url.pop_back();
    set.order_.push_back(m.name);
    set.by_name_.emplace(m.name, std::move(m));
  }
  return set;
}

std::vector<Listed> Set::listed() const {
  std::vector<Listed> out;
  for (const auto& name : order_) {
    const Model& m = by_name_.at(name);
    out.push_back({m.name, m.context_tokens > 0 ? std::optional<int64_t>(m.context_tokens) : std::nullopt});
  }
  return out;
}

namespace {

// One exchange with a model server, plain or streamed.
class Exchange {
 public:
  Exchange(const Model& model, const Limits& limits, bool streamed, const Sender* send)
      : model_(model), limits_(limits), streamed_(streamed) {
    if (send) events_.emplace(*send);
  }

  Answer run(const common::ContextPtr& parent, std::string_view body) {
    auto ctx = common::Context::with_timeout(parent ? parent : common::Context::background(),
                                              streamed_ ? limits_.stream_time : limits_.chat_time);
    // The body is written again with the keys of every object in ascending order.
    nlohmann::json request;
    // Nesting is bounded as a typed JSON decoder bounds it.
    if (common::json_too_deep(body)) return problem(400, "the request is not a JSON object");
    try {
      request = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
      return problem(400, "the request is not a JSON object");
    }
    if (!request.is_object()) return problem(400, "the request is not a JSON object");
    request["stream"] = streamed_;
    if (!model_.served_name.empty()) request["model"] = model_.served_name;

    http::Request req;
    req.method = "POST";
    req.url = model_.url + "/v1/chat/completions";
    req.body = request.dump();
    req.headers.push_back("Content-Type: application/json");
    req.ca_file = limits_.ca_file;
    if (streamed_) req.gather = limits_.gather;
    if (!http::parse_url(req.url)) return problem(502, "the model server's address is not usable");
    if (!model_.api_key_file.empty()) {
      auto key = read_key(model_.api_key_file);
      if (!key) return problem(502, "the model server's key could not be read on this machine");
      req.headers.push_back("Authorization: Bearer " + *key);
    }

    http::Handlers handlers;
    handlers.on_head = [this](const http::Head& head) {
      sse_ = events_ && head.status == 200 && head.content_type.starts_with("text/event-stream");
      return true;
    };
    handlers.on_data = [this](std::string_view piece) { return sse_ ? events_->take(piece) : take_whole(piece); };
    http::Outcome out = http::perform(req, ctx, handlers);

    if (out.end == http::End::bad_request) return problem(502, "the model server's address is not usable");
    if (!out.got_head) {
      if (ctx->deadline_exceeded()) return problem(504, "the model server did not answer in time");
      return problem(502, "the model server on this machine could not be reached");
    }
    if (!sse_) return whole(out);
    if (events_->failure()) return *events_->failure();
    if (events_->finished()) return {200, done_body()};
    if (out.end != http::End::complete) {
      if (ctx->deadline_exceeded()) return problem(504, "the model server did not finish in time");
      return problem(502, "the model server's answer stopped before its end");
    }
    events_->finish();
    if (events_->failure()) return *events_->failure();
    return {200, done_body()};
  }

 private:
  bool take_whole(std::string_view piece) {
    size_t room = kMaxPlainAnswer + 1 - std::min(kMaxPlainAnswer + 1, whole_.size());
    whole_.append(piece.substr(0, room));
    if (whole_.size() > kMaxPlainAnswer) {
      too_large_ = true;
      return false;
    }
    return true;
  }

  Answer whole(const http::Outcome& out) {
    if (too_large_) return problem(502, "the model server's answer is larger than 1 MB");
    if (out.end != http::End::complete) return problem(502, "the model server's answer could not be read");
    bool object = false;
    try {
      object = nlohmann::json::parse(whole_).is_object();
    } catch (const nlohmann::json::exception&) {
    }
    if (!object) return problem(502, "the model server did not answer with a JSON object");
    return {out.head.status, std::move(whole_)};
  }

  const Model& model_;
  const Limits& limits_;
  bool streamed_;
  std::optional<EventSplitter> events_;  // streamed exchanges only
  bool sse_ = false;
  bool too_large_ = false;
  std::string whole_;
};

}  // namespace

Answer Set::chat(const common::ContextPtr& ctx, const std::string& name, std::string_view body) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return problem(404, "this machine does not serve that model");
  Exchange ex(it->second, limits_, false, nullptr);
  return ex.run(ctx, body);
}

Answer Set::chat_stream(const common::ContextPtr& ctx, const std::string& name, std::string_view body,
                        const Sender& send) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return problem(404, "this machine does not serve that model");
  Exchange ex(it->second, limits_, true, &send);
  return ex.run(ctx, body);
}

}  // namespace corvella_agent::models
