#include "desktop/src/api/base_url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "desktop/src/records/cursor.h"

namespace corvella_desktop::api {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// One part of a parsed URL, or none when it is absent.
std::optional<std::string> part(CURLU* url, CURLUPart what) {
  char* text = nullptr;
  if (curl_url_get(url, what, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

bool acceptable(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return false;
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return false;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD)) return false;
  std::string s = lower(*scheme);
  if (s == "https") return true;
  if (s != "http") return false;
  // The parser has normalised the host already (127.1 is 127.0.0.1); names compare in lower case.
  std::string h = lower(*host);
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]";
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::string service_base_url(const std::optional<std::string>& value) {
  if (!value || !records::valid_utf8(*value)) return std::string(built_in_base_url);
  std::string trimmed(records::trim_space(*value));
  if (trimmed.empty() || !acceptable(trimmed)) return std::string(built_in_base_url);
  return std::string(without_trailing_slashes(trimmed));
}

std::string service_base_url() {
  const char* value = std::getenv("CORVELLA_SERVER");
  return service_base_url(value ? std::optional<std::string>(value) : std::nullopt);
}

std::string api_base_of(std::string_view base_url) {
  return std::string(without_trailing_slashes(base_url)) + "/api/v1";
}

std::string server_url(std::string_view api_base) {
  constexpr std::string_view suffix = "/api/v1";
  while (api_base.ends_with(suffix)) api_base.remove_suffix(suffix.size());
  return std::string(api_base);
}

}  // namespace corvella_desktop::api
