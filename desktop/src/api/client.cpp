#include "desktop/src/api/client.h"

#include <curl/curl.h>
#include <string.h>

#include <algorithm>
#include <cstring>

#include "desktop/src/api/client_internal.h"
#include "desktop/src/api/roots.h"
#include "desktop/src/api/stream.h"

namespace corvella_desktop::api {
namespace {

struct Exchange {
  std::string body;
  bool status_seen = false;
  int attempts = 0;  // how often libcurl was about to send the request
};

// libcurl sends a request a second time, on a new connection, when a reused connection dies
// before any byte of the reply came (there is no option to turn that off in the libcurl we build
// against). The server may well have acted on the first copy, so the second attempt is refused:
// the call then fails like any other lost connection. Idle connections stay pooled.
int before_sending(void* user, char*, char*, int, int) {
  auto* exchange = static_cast<Exchange*>(user);
  return ++exchange->attempts == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  exchange->body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) exchange->status_seen = true;
  return size * count;
}

// A header value must hold no control characters (CR and LF would end the header).
bool valid_header_value(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::once_flag global_init;

}  // namespace

std::expected<std::shared_ptr<Client>, std::string> Client::build(Options options) {
  CURLcode init = CURLE_OK;
  std::call_once(global_init, [&] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init)));
  CURL* probe = curl_easy_init();
  if (!probe) return std::unexpected(std::string("libcurl could not make a handle"));
  auto client = std::shared_ptr<Client>(new Client(std::move(options)));
  client->give_back(probe);
  return client;
}

Client::~Client() {
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* Client::take_handle() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void Client::give_back(void* handle) {
  std::lock_guard lock(mutex_);
  idle_.push_back(handle);
}

bool Client::configure(void* handle, const HttpRequest& request, void** header_list,
                       std::string& authorization) const {
  if (request.bearer && !valid_header_value(*request.bearer)) return false;
  if (request.accept && !valid_header_value(*request.accept)) return false;
  CURL* curl = static_cast<CURL*>(handle);
  std::string_view roots = options_.roots ? std::string_view(*options_.roots) : built_in_roots();
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(user_agent).c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_limit.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(request.limit.value_or(options_.total_limit).count()));
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);

  curl_slist* headers = nullptr;
  if (request.bearer) {
    authorization = "Authorization: Bearer " + *request.bearer;
    headers = curl_slist_append(headers, authorization.c_str());
  }
  if (request.accept) headers = curl_slist_append(headers, ("Accept: " + *request.accept).c_str());
  if (request.body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // A bodiless request of a method that has one still says so; some front ends refuse it otherwise.
    headers = curl_slist_append(headers, "Content-Length: 0");
  }
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  *header_list = headers;
  return true;
}

void forget_headers(void* handle, void* header_list, std::string& authorization) {
  CURL* curl = static_cast<CURL*>(handle);
  auto* headers = static_cast<curl_slist*>(header_list);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  for (curl_slist* h = headers; h; h = h->next) explicit_bzero(h->data, std::strlen(h->data));
  curl_slist_free_all(headers);
  explicit_bzero(authorization.data(), authorization.size());  // a plain fill may be optimised away
}

std::optional<Reply> Client::send(const HttpRequest& request) {
  if (request.bearer && !valid_header_value(*request.bearer)) return std::nullopt;
  CURL* curl = static_cast<CURL*>(take_handle());
  if (!curl) return std::nullopt;
  curl_easy_reset(curl);  // keeps the handle's live connections and TLS sessions

  Exchange exchange;
  void* headers = nullptr;
  std::string authorization;
  if (!configure(curl, request, &headers, authorization)) {
    give_back(curl);
    return std::nullopt;
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, before_sending);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &exchange);

  CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  // Forget the request's secrets and buffers before the handle goes back to the pool.
  forget_headers(curl, headers, authorization);
  give_back(curl);

  if (status == 0 || !exchange.status_seen) return std::nullopt;
  Reply reply;
  reply.status = status;
  reply.body = std::move(exchange.body);
  reply.body_complete = result == CURLE_OK;
  return reply;
}

}  // namespace corvella_desktop::api
