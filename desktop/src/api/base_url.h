// The service's base URL, fixed once at start: CORVELLA_SERVER when it is an acceptable URL, else
// the built-in address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvella_desktop::api {

// The service's own https address.
inline constexpr std::string_view built_in_base_url = "https://corvella.app";

// The base URL for the value of CORVELLA_SERVER (none when unset): the trimmed value as written,
// every trailing '/' removed, when it is an https URL, or an http URL whose host is localhost,
// 127.0.0.1 or [::1], with a host and no user name or password; else the built-in address.
std::string service_base_url(const std::optional<std::string>& value);
// The same, reading CORVELLA_SERVER from the environment.
std::string service_base_url();

// The API base: the base URL without trailing '/' followed by "/api/v1".
std::string api_base_of(std::string_view base_url);

// The base URL as the page sees it: the API base with every trailing "/api/v1" removed.
std::string server_url(std::string_view api_base);

}  // namespace corvella_desktop::api
