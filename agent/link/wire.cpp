#include "agent/link/wire.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "agent/common/log.h"
#include "agent/common/text.h"

namespace corvella_agent::link::wire {
namespace {

bool is_scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool valid_host_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u < 0x21 || u == 0x7f) return false;
  switch (c) {
    case '<': case '>': case '"': case '{': case '}': case '|': case '\\': case '^': case '`':
    case '/': case '?': case '#':
      return false;
    default:
      return true;
  }
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Splits "host:port" (with an optional bracketed IPv6 host). Gives false when malformed.
bool split_host(std::string_view hostport, std::string& host) {
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hostport.substr(1, close - 1));
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !all_digits(rest.substr(1)))) return false;
    return !host.empty();
  }
  size_t colon = hostport.rfind(':');
  std::string_view h = hostport;
  if (colon != std::string_view::npos) {
    if (!all_digits(hostport.substr(colon + 1))) return false;
    h = hostport.substr(0, colon);
  }
  for (char c : h)
    if (!valid_host_char(c) || c == ':' || c == '[' || c == ']') return false;
  host = std::string(h);
  return true;
}

// --- a small JSON scanner that keeps the exact bytes of every value ---

struct Scanner {
  std::string_view s;
  size_t i = 0;
  int depth = 0;

  void space() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool literal(std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }
  bool string() {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i;
        if (i >= s.size()) return false;
        char e = s[i];
        if (e == 'u') {
          for (int k = 1; k <= 4; ++k) {
            if (i + k >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + k]))) return false;
          }
          i += 5;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
      }
      ++i;
    }
    return false;
  }
  bool digits() {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  }
  bool number() {
    if (i < s.size() && s[i] == '-') ++i;
    if (i < s.size() && s[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return true;
  }
  // Skips one value (after white space); the value's bytes are s[start, i).
  bool value(size_t& start) {
    space();
    start = i;
    if (i >= s.size()) return false;
    switch (s[i]) {
      case '{': return object(nullptr);
      case '[': return array(nullptr);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
  bool object(std::map<std::string, std::string>* out) {
    if (++depth > kMaxDepth) return false;
    ++i;  // '{'
    space();
    if (i < s.size() && s[i] == '}') {
      ++i;
      --depth;
      return true;
    }
    while (true) {
      space();
      size_t key_start = i;
      if (!string()) return false;
      std::string_view key_raw = s.substr(key_start, i - key_start);
      space();
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
      size_t vstart = 0;
      if (!value(vstart)) return false;
      if (out) {
        auto key = nlohmann::json::parse(key_raw, nullptr, false);
        if (!key.is_string()) return false;
        (*out)[key.get<std::string>()] = std::string(s.substr(vstart, i - vstart));
      }
      space();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        --depth;
        return true;
      }
      return false;
    }
  }
  bool array(std::vector<std::string>* out) {
    if (++depth > kMaxDepth) return false;
    ++i;  // '['
    space();
    if (i < s.size() && s[i] == ']') {
      ++i;
      --depth;
      return true;
    }
    while (true) {
      size_t vstart = 0;
      if (!value(vstart)) return false;
      if (out) out->emplace_back(s.substr(vstart, i - vstart));
      space();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == ']') {
        ++i;
        --depth;
        return true;
      }
      return false;
    }
  }
  bool at_end() {
    space();
    return i == s.size();
  }
};

std::optional<std::string> as_text(std::string_view raw) {
  if (raw.empty() || raw[0] != '"') return std::nullopt;
  auto v = nlohmann::json::parse(raw, nullptr, false);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

common::Result<std::string> socket_address(const std::string& server, const std::string& token) {
  auto not_valid = [&] { return common::fail("server address " + common::quote(server) + " is not valid"); };
  std::string_view s = server;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);

  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return not_valid();
  for (size_t k = 0; k < colon; ++k)
    if (!is_scheme_char(s[k], k == 0)) return not_valid();
  std::string scheme(s.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return not_valid();
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view hostport = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) hostport = authority.substr(at + 1);
  std::string host;
  if (hostport.empty() || !split_host(hostport, host) || host.empty()) return not_valid();

  std::string ws_scheme;
  if (scheme == "http") {
    ws_scheme = "ws";
  } else if (scheme == "https") {
    ws_scheme = "wss";
  } else {
    return common::fail("server address " + common::quote(server) + " is not an http(s) address");
  }
  if (ws_scheme == "ws" && host != "localhost" && host != "127.0.0.1" && host != "::1") {
    return common::fail("refusing to send the device token over plain http to " + common::quote(server) +
                        ": use an https address");
  }
  return ws_scheme + "://" + std::string(authority) + "/device/websocket?token=" + query_escape(token) +
         "&vsn=2.0.0";
}

std::string query_escape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

std::string scrub_token(std::string_view text, std::string_view token) {
  if (token.empty()) return std::string(text);
  std::string once = common::scrub(text, query_escape(token));
  return common::scrub(once, token);
}

std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string encode(const Frame& f) {
  std::string out = "[";
  out += f.join_ref.empty() ? "null" : json_text(f.join_ref);
  out += ',';
  out += f.ref.empty() ? "null" : json_text(f.ref);
  out += ',';
  out += json_text(f.topic);
  out += ',';
  out += json_text(f.event);
  out += ',';
  out += f.payload.empty() ? "{}" : f.payload;
  out += ']';
  return out;
}

std::optional<Frame> decode(std::string_view message) {
  auto elements = array_elements(message);
  if (!elements) return std::nullopt;
  Frame f;
  std::string* texts[] = {&f.join_ref, &f.ref, &f.topic, &f.event};
  for (size_t k = 0; k < elements->size() && k < 5; ++k) {
    const std::string& raw = (*elements)[k];
    if (k < 4) {
      if (auto t = as_text(raw)) *texts[k] = *t;
    } else {
      f.payload = raw;
    }
  }
  return f;
}

bool valid_json(std::string_view text) {
  Scanner sc{text};
  size_t start = 0;
  return sc.value(start) && sc.at_end();
}

std::optional<std::map<std::string, std::string>> object_members(std::string_view text) {
  Scanner sc{text};
  sc.space();
  std::map<std::string, std::string> out;
  if (sc.literal("null")) {
    if (!sc.at_end()) return std::nullopt;
    return out;
  }
  if (sc.i >= text.size() || text[sc.i] != '{') return std::nullopt;
  if (!sc.object(&out) || !sc.at_end()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> array_elements(std::string_view text) {
  Scanner sc{text};
  sc.space();
  if (sc.i >= text.size() || text[sc.i] != '[') return std::nullopt;
  std::vector<std::string> out;
  if (!sc.array(&out) || !sc.at_end()) return std::nullopt;
  return out;
}

Fields::Fields(std::string_view payload) {
  if (payload.empty()) return;
  auto m = object_members(payload);
  if (!m) {
    ok_ = false;
    return;
  }
  members_ = std::move(*m);
}

std::string Fields::text(const std::string& key) {
  auto it = members_.find(key);
  if (it == members_.end() || it->second == "null") return {};
  auto t = as_text(it->second);
  if (!t) {
    ok_ = false;
    return {};
  }
  return *t;
}

bool Fields::flag(const std::string& key) {
  auto it = members_.find(key);
  if (it == members_.end() || it->second == "null") return false;
  if (it->second == "true") return true;
  if (it->second != "false") ok_ = false;
  return false;
}

long long Fields::whole(const std::string& key) {
  auto it = members_.find(key);
  if (it == members_.end() || it->second == "null") return 0;
  const std::string& raw = it->second;
  // Only plain integers fit a whole number (no fraction, no exponent, no overflow).
  if (raw.find_first_of(".eE") != std::string::npos || raw.empty() || raw[0] == '"' ||
      !(raw[0] == '-' || (raw[0] >= '0' && raw[0] <= '9'))) {
    ok_ = false;
    return 0;
  }
  try {
    size_t used = 0;
    long long v = std::stoll(raw, &used);
    if (used != raw.size()) ok_ = false;
    return v;
  } catch (...) {
    ok_ = false;
    return 0;
  }
}

std::string Fields::raw(const std::string& key) {
  auto it = members_.find(key);
  return it == members_.end() ? std::string() : it->second;
}

std::vector<std::string> Fields::texts(const std::string& key) {
  std::vector<std::string> out;
  auto it = members_.find(key);
  if (it == members_.end() || it->second == "null") return out;
  auto elements = array_elements(it->second);
  if (!elements) {
    ok_ = false;
    return out;
  }
  for (auto& e : *elements) {
    if (e == "null") {
      out.emplace_back();
      continue;
    }
    auto t = as_text(e);
    if (!t) {
      ok_ = false;
      return {};
    }
    out.push_back(*t);
  }
  return out;
}

Fields Fields::record(const std::string& key) {
  auto it = members_.find(key);
  if (it == members_.end()) return Fields();
  Fields f(it->second);
  if (!f.ok()) ok_ = false;
  return f;
}

std::vector<Fields> Fields::records(const std::string& key) {
  std::vector<Fields> out;
  auto it = members_.find(key);
  if (it == members_.end() || it->second == "null") return out;
  auto elements = array_elements(it->second);
  if (!elements) {
    ok_ = false;
    return out;
  }
  for (auto& e : *elements) {
    Fields f(e);
    if (!f.ok()) {
      ok_ = false;
      return {};
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::chrono::nanoseconds backoff_wait(std::chrono::nanoseconds b, double u) {
  long long half = b.count() / 2;
  if (!(u >= 0)) u = 0;
  if (u > 1) u = 1;
  long long extra = static_cast<long long>(std::floor(u * static_cast<double>(half)));
  if (extra > half) extra = half;
  return std::chrono::nanoseconds(half + extra);
}

}  // namespace corvella_agent::link::wire
