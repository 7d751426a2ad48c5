// Just enough of an address reader for the service's base URL: scheme, host, port and the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvella_agent::access {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  std::string port;    // empty when none was written
  std::string rest;    // path, query and fragment as written (may be empty)
  bool bracketed = false;

  // "host" or "[v6]", then ":port" when one was written.
  [[nodiscard]] std::string authority() const;
};

// Reads "scheme://host[:port][/path...]". Gives nothing when there is no scheme or no host, or
// when the port is not a number.
[[nodiscard]] std::optional<Url> parse_url(std::string_view text);

}  // namespace corvella_agent::access
