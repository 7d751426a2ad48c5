// Reading the report address: a URL by the WHATWG rules, as far as the addresses that can name a
// report endpoint need them (the schemes http and https).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/records/cursor.h"
#include "desktop/src/report/report.h"

namespace corvella_desktop::report {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return lower(c); });
  return out;
}

bool in_path_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' ||
         c == '#' || c == '?';
}

bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|';
}

template <class InSet>
std::string percent_encode(std::string_view s, InSet in_set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (in_set(c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, 0x-hexadecimal or 0-octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return ipv4_number(last).has_value();
}

// A host that ends in a number is an IPv4 address, written back in its dotted form.
std::optional<std::string> ipv4_host(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

bool forbidden_in_host(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path with its "." and ".." segments resolved, percent-encoded; always begins with "/".
std::string normal_path(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool last = slash == std::string_view::npos;
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(seg, in_path_set));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

std::optional<Address> report_address(std::optional<std::string_view> dsn) {
  if (!dsn || !records::valid_utf8(*dsn)) return std::nullopt;
  std::string_view trimmed = records::trim_space(*dsn);
  if (trimmed.empty() || trimmed == "off") return std::nullopt;

  std::string text;
  for (char c : trimmed)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  // Scheme.
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string scheme = lower(std::string_view(text).substr(0, colon));
  if (scheme != "https" && scheme != "http") return std::nullopt;

  // Query and fragment are dropped; in these schemes a backslash counts as a slash.
  std::string rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  size_t slashes = rest.find_first_not_of('/');
  rest = slashes == std::string::npos ? std::string() : rest.substr(slashes);

  size_t path_at = rest.find('/');
  std::string authority = rest.substr(0, path_at);
  std::string path = path_at == std::string::npos ? std::string() : rest.substr(path_at);

  std::string user;
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    user = percent_encode(std::string_view(userinfo).substr(0, userinfo.find(':')), in_userinfo_set);
    authority = authority.substr(at + 1);
  }

  std::string host;
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = lower(std::string_view(authority).substr(0, close + 1));
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    size_t port_colon = authority.find(':');
    host = lower(std::string_view(authority).substr(0, port_colon));
    if (port_colon != std::string::npos) port_text = authority.substr(port_colon + 1);
    if (host.empty()) return std::nullopt;
    for (unsigned char c : host)
      if (forbidden_in_host(c) || c >= 0x80) return std::nullopt;  // names beyond ASCII are not read
    if (ends_in_number(host)) {
      auto v4 = ipv4_host(host);
      if (!v4) return std::nullopt;
      host = *v4;
    }
  }
  if (host.empty()) return std::nullopt;

  std::optional<uint32_t> port;
  if (!port_text.empty()) {
    uint32_t value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    if (value != (scheme == "https" ? 443u : 80u)) port = value;
  }

  std::string project = normal_path(path);
  size_t first = project.find_first_not_of('/');
  if (first == std::string::npos) return std::nullopt;
  project = project.substr(first, project.find_last_not_of('/') - first + 1);

  if (user.empty()) return std::nullopt;
  if (scheme == "http" && host != "127.0.0.1" && host != "localhost") return std::nullopt;

  Address address;
  address.endpoint = scheme + "://" + host + (port ? ":" + std::to_string(*port) : "") + "/api/" + project + "/envelope/";
  address.key = user;
  return address;
}

}  // namespace corvella_desktop::report
