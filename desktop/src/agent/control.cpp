#include "desktop/src/agent/control.h"

#include <curl/curl.h>
#include <mutex>

#include "desktop/src/agent/agent.h"
#include "desktop/src/agent/folders.h"
#include "desktop/src/records/cursor.h"

namespace corvella_desktop::agent {
namespace {

size_t collect(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

}  // namespace

std::expected<std::shared_ptr<ControlClient>, std::string> ControlClient::build(Options options) {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init)));
  CURL* probe = curl_easy_init();
  if (!probe) return std::unexpected(std::string("libcurl could not make a handle"));
  curl_easy_cleanup(probe);
  return std::shared_ptr<ControlClient>(new ControlClient(options));
}

std::optional<ControlClient::Reply> ControlClient::send(std::string_view method, const std::string& url,
                                                        const std::string& token) const {
  CURL* h = curl_easy_init();
  if (!h) return std::nullopt;
  Reply reply;
  std::string authorization = "Authorization: Bearer " + token;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, authorization.c_str());
  // libcurl's own additions for a POST; the agent gets no body and no content type.
  headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.limit.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return std::nullopt;
  return reply;
}

bool loopback_address(std::string_view address) {
  constexpr std::string_view host = "127.0.0.1:";
  if (!address.starts_with(host)) return false;
  std::string_view port = address.substr(host.size());
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

std::optional<records::Status> agent_control_call(const Agent& agent, std::string_view method,
                                                  std::string_view path) {
  auto text = read_whole_file(agent.folder / "control.json");
  if (!text || !records::valid_utf8(*text)) return std::nullopt;
  auto control = records::read<records::ControlFile>(*text);
  if (!control) return std::nullopt;
  if (!loopback_address(control->address)) return std::nullopt;
  if (!agent.client) return std::nullopt;
  std::string url = "http://" + control->address + std::string(path);
  auto reply = agent.client->send(method, url, control->token);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  auto status = records::read<records::Status>(reply->body);
  if (!status) return std::nullopt;
  return *status;
}

}  // namespace corvella_desktop::agent
