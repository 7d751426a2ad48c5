#include "agent/access/url.h"

#include <cctype>

namespace corvella_agent::access {

std::string Url::authority() const {
  std::string a = bracketed ? "[" + host + "]" : host;
  if (!port.empty()) a += ":" + port;
  return a;
}

std::optional<Url> parse_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Url u;
  for (size_t i = 0; i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    u.scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view after = text.substr(sep + 3);
  size_t end = after.find_first_of("/?#");
  std::string_view auth = after.substr(0, end);
  u.rest = end == std::string_view::npos ? "" : std::string(after.substr(end));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view port;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(auth.substr(1, close - 1));
    u.bracketed = true;
    std::string_view tail = auth.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      port = tail.substr(1);
    }
  } else {
    auto colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      port = auth.substr(colon + 1);
      auth = auth.substr(0, colon);
    }
    u.host = std::string(auth);
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  u.port = std::string(port);
  if (u.host.empty()) return std::nullopt;
  return u;
}

}  // namespace corvella_agent::access
