#include "agent/enroll/redeem.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "agent/common/http.h"
#include "agent/common/text.h"

namespace corvella_agent::enroll {
namespace {

constexpr const char* kPlainHttp = "refusing to enroll over plain http: use an https address";
constexpr const char* kUnknownCode = "the code was not accepted: it is unknown, already used or expired";

bool valid_port(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  for (char c : colon_port.substr(1))
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool host_char_ok(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']':
    case '<': case '>': case '"': case '%':
      return true;
    default:
      return false;
  }
}

struct Parsed {
  std::string scheme;  // lower case
  std::string host;    // as written, with port and brackets
  std::string rest;    // everything after the scheme's ':'
};

// Reads an address the way a URL parser does: a scheme, then "//" and an authority. Gives false
// for text that is no URL at all.
bool parse_url(const std::string& text, Parsed& out) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;  // no scheme: a bare path
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing protocol scheme
      break;
    }
    return true;  // no scheme
  }
  if (i == text.size()) return true;  // no ':' at all: no scheme
  out.scheme = text.substr(0, i);
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.rest = text.substr(i + 1);
  std::string rest = out.rest;
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (auto q = rest.find('?'); q != std::string::npos) rest.resize(q);
  if (!rest.starts_with("//")) return true;  // opaque: no host
  std::string authority = rest.substr(2, rest.find('/', 2) == std::string::npos
                                             ? std::string::npos
                                             : rest.find('/', 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.starts_with("[")) {
    auto close = authority.rfind(']');
    if (close == std::string::npos || !valid_port(std::string_view(authority).substr(close + 1)))
      return false;
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    if (!valid_port(std::string_view(authority).substr(colon))) return false;
  }
  for (size_t k = 0; k < authority.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(authority[k]);
    if (!host_char_ok(c)) return false;
    if (c == '%' && (k + 2 >= authority.size() || !std::isxdigit(static_cast<unsigned char>(authority[k + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(authority[k + 2]))))
      return false;
  }
  out.host = authority;
  return true;
}

// The host name without port and without the brackets of an IPv6 address.
std::string host_name(const std::string& host) {
  std::string name = host;
  if (auto colon = name.rfind(':'); colon != std::string::npos &&
                                    valid_port(std::string_view(name).substr(colon)))
    name.resize(colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  return name;
}

struct Answer {
  std::string device_id, device_name, token, manifest_key, error, detail;
  long long retry_ms = 0;
};

// Reads what it can: a body that is no JSON, or a key of another type, leaves that field empty.
Answer read_answer(const std::string& body) {
  Answer a;
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return a;
  auto text = [&](const nlohmann::json& obj, const char* key, std::string& into) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) into = it->get<std::string>();
  };
  if (auto dev = doc.find("device"); dev != doc.end() && dev->is_object()) {
    text(*dev, "id", a.device_id);
    text(*dev, "name", a.device_name);
  }
  text(doc, "device_token", a.token);
  text(doc, "manifest_key", a.manifest_key);
  text(doc, "error", a.error);
  text(doc, "detail", a.detail);
  if (auto r = doc.find("retry_ms"); r != doc.end() && (r->is_number_integer()))
    a.retry_ms = r->get<long long>();
  return a;
}

bool has_token_prefix(const std::string& token) {
  return token.size() >= kDeviceTokenPrefix.size() && token.starts_with(kDeviceTokenPrefix);
}

}  // namespace

common::Result<std::string> server_address(const std::string& server) {
  std::string trimmed = server;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  Parsed url;
  std::string refused = "server address " + common::quote(server) + " is not an http(s) address";
  if (!parse_url(trimmed, url) || (url.scheme != "http" && url.scheme != "https") || url.host.empty())
    return common::fail(refused);
  if (url.scheme == "http") {
    std::string name = host_name(url.host);
    if (name != "localhost" && name != "127.0.0.1" && name != "::1") return common::fail(kPlainHttp);
  }
  return url.scheme + ":" + url.rest;
}

common::Result<Identity> redeem(const common::ContextPtr& ctx, const std::string& server,
                                const std::string& code, const std::string& name,
                                const std::string& machine_id, const RedeemOptions& options) {
  auto address = server_address(server);
  if (!address) return std::unexpected(address.error());

  nlohmann::ordered_json body;
  body["code"] = code;
  body["name"] = name;
  body["platform"] = "linux";
  if (!machine_id.empty()) body["hardware_id"] = machine_id;

  common::HttpRequest request;
  request.method = "POST";
  request.url = *address + std::string(kRedeemPath);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  request.timeout = options.timeout;
  request.ca_file = options.ca_file;
  auto reply = common::http_do(request, ctx);
  if (!reply) return common::fail("could not reach the server: " + reply.error().text);

  Answer a = read_answer(reply->body);
  if (reply->status == 200 && !a.device_id.empty() && has_token_prefix(a.token))
    return Identity{*address, a.device_id, a.token, a.device_name, a.manifest_key};
  if (reply->status == 404) return common::fail(kUnknownCode);
  if (reply->status == 429)
    return common::fail("too many tries from this address: wait " +
                        common::duration_text(std::chrono::milliseconds(a.retry_ms)));
  if (!a.error.empty()) return common::fail("the server refused the request: " + a.error + " " + a.detail);
  return common::fail("unexpected answer from the server: status " + std::to_string(reply->status));
}

}  // namespace corvella_agent::enroll
