#include "desktop/src/api/stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

#include "desktop/src/api/client_internal.h"

namespace corvella_desktop::api {

std::unique_ptr<Stream> Client::open_stream(const HttpRequest& request) {
  std::unique_ptr<Stream> stream(new Stream());
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  stream->easy_ = easy;
  // The body must outlive the transfer, which runs after this call returns.
  HttpRequest own = request;
  if (own.body) stream->body_ = *own.body;
  if (!configure(easy, own, &stream->headers_, stream->authorization_)) return nullptr;
  // configure pointed libcurl at this call's copy of the body; the stream's copy outlives it.
  if (request.body) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, stream->body_.data());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Stream::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, stream.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Stream::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, stream.get());
  // Behind a proxy the head of its answer to CONNECT is not the service's head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An abandoned stream closes its connection; a fresh one is never worth keeping.
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);

  CURLM* multi = curl_multi_init();
  if (!multi) return nullptr;
  stream->multi_ = multi;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return nullptr;
  return stream;
}

Stream::~Stream() {
  if (multi_ && easy_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy_));
  if (easy_) {
    forget_headers(easy_, headers_, authorization_);
    curl_easy_cleanup(static_cast<CURL*>(easy_));
  } else if (headers_) {
    curl_slist_free_all(static_cast<curl_slist*>(headers_));
  }
  if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

size_t Stream::on_header(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<Stream*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the status is the second word.
    auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      auto rest = line.substr(space + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), status);
    }
    self->status_ = status;
  } else if (line == "\r\n" || line == "\n") {
    // The end of one head; an interim one (1xx) is followed by another.
    if (self->status_ >= 200 && !self->head_seen_) {
      self->head_seen_ = true;
      self->events_.push_back({Kind::head, self->status_, {}});
    }
  }
  return size * count;
}

size_t Stream::on_body(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<Stream*>(user);
  size_t n = size * count;
  if (n > 0) self->events_.push_back({Kind::data, 0, std::string(data, n)});
  return n;
}

std::optional<Stream::Event> Stream::next(std::chrono::milliseconds wait) {
  auto take = [this]() -> std::optional<Event> {
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  };
  if (auto e = take()) return e;
  if (finished_) return std::nullopt;

  auto* multi = static_cast<CURLM*>(multi_);
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      finished_ = true;
      events_.push_back({Kind::failed, 0, {}});
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE || finished_) continue;
      finished_ = true;
      bool ok = msg->data.result == CURLE_OK && head_seen_;
      events_.push_back({ok ? Kind::end : Kind::failed, 0, {}});
    }
    if (auto e = take()) return e;
    if (finished_) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(ms, 1)), nullptr);
  }
}

}  // namespace corvella_desktop::api
