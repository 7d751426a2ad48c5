#include "agent/models/http.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <strings.h>
#include <vector>

#include "agent/common/wakeup.h"

namespace corvella_agent::models::http {
namespace {

using Clock = std::chrono::steady_clock;

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Exchanges run with CURLOPT_NOSIGNAL, so a peer that hangs up must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() {
    if (h) curl_easy_cleanup(h);
  }
};

struct Slist {
  curl_slist* l = nullptr;
  ~Slist() { curl_slist_free_all(l); }
  void add(const std::string& s) { l = curl_slist_append(l, s.c_str()); }
};

// The sockets libcurl wants watched and for what, as its socket callback tells them. The poll
// hands libcurl what it saw, so libcurl reads at once instead of looking at the socket again.
struct Watched {
  std::vector<std::pair<curl_socket_t, int>> sockets;  // socket, CURL_POLL_*

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto& list = static_cast<Watched*>(user)->sockets;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == s; });
    if (what == CURL_POLL_REMOVE) {
      if (it != list.end()) list.erase(it);
    } else if (it != list.end()) {
      it->second = what;
    } else {
      list.emplace_back(s, what);
    }
    return 0;
  }
};

struct State {
  Handlers* handlers = nullptr;
  CURL* easy = nullptr;
  Outcome* outcome = nullptr;
  bool stopped = false;
  int64_t received = 0;
  bool follow = false;        // redirects are followed, so a redirect's headers are not the answer
  bool saw_location = false;  // the current header block has a Location

  bool give_head() {
    if (outcome->got_head) return true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    char* ct = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &ct);
    outcome->got_head = true;
    outcome->head.status = static_cast<int>(code);
    outcome->head.content_type = ct ? ct : "";
    if (handlers->on_head && !handlers->on_head(outcome->head)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<State*>(user);
  size_t n = size * count;
  if (!st->give_head()) return n == 0 ? 1 : 0;
  st->received += static_cast<int64_t>(n);
  if (n > 0 && st->handlers->on_data && !st->handlers->on_data(std::string_view(data, n))) {
    st->stopped = true;
    return 0;
  }
  return n;
}

// The answer counts as come once its header block has ended (before any of its body), as long as
// it is not an informational answer or a redirect that is followed.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<State*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    st->saw_location = false;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &code);
    bool followed = st->follow && st->saw_location && code >= 300 && code < 400;
    if (code >= 200 && !followed && !st->give_head()) return 0;
  } else if (n >= 9 && ::strncasecmp(data, "location:", 9) == 0) {
    st->saw_location = true;
  }
  return n;
}

std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

}  // namespace

std::optional<UrlParts> parse_url(const std::string& url) {
  init_once();
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  char* s = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) != CURLUE_OK) return std::nullopt;
  parts.scheme = s;
  curl_free(s);
  std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  s = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &s, 0) == CURLUE_OK && s) {
    parts.host = s;
    curl_free(s);
  }
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  for (CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    s = nullptr;
    if (curl_url_get(u, p, &s, 0) == CURLUE_OK && s) {
      parts.has_user = true;
      curl_free(s);
    }
  }
  return parts;
}

Outcome perform(const Request& req, const common::ContextPtr& ctx, Handlers& handlers) {
  init_once();
  Outcome outcome;
  auto parts = parse_url(req.url);
  if (!parts || parts->host.empty()) {
    outcome.end = End::bad_request;
    outcome.detail = "the address does not parse";
    return outcome;
  }
  if (ctx && ctx->done()) {
    outcome.end = ctx->deadline_exceeded() ? End::deadline : End::cancelled;
    return outcome;
  }

  Easy easy;
  if (!easy.h) {
    outcome.end = End::bad_request;
    outcome.detail = "no handle";
    return outcome;
  }
  State st;
  st.handlers = &handlers;
  st.easy = easy.h;
  st.outcome = &outcome;

  Slist headers;
  for (const auto& h : req.headers) headers.add(h);
  CURL* h = easy.h;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A proxy from the environment is used as usual, but never for this machine's own servers (the
  // model runtimes and the owner's servers on loopback).
  std::string no_proxy = no_proxy_list();
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
  if (req.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, req.https_only ? "https" : "http,https");
  }
  if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
  if (req.method == "POST") {
    headers.add("Expect:");  // no 100-continue round trip before the body
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (headers.l) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.l);
  std::string range;
  if (req.range_from) {
    range = std::to_string(*req.range_from) + "-";
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  }
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.buffer_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(req.buffer_size));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  st.follow = req.max_redirects > 0;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLM* multi = curl_multi_init();
  if (!multi) {
    outcome.end = End::bad_request;
    outcome.detail = "no handle";
    return outcome;
  }
  Watched watched;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, Watched::on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &watched);
  curl_multi_add_handle(multi, h);
  // Held by the context's cancel callback too, which may run on another thread at any moment.
  auto waker = std::make_shared<common::Wakeup>();
  uint64_t hook = 0;
  if (ctx) hook = ctx->on_cancel([waker] { waker->wake(); });

  const auto started = Clock::now();
  auto window_start = started;
  int64_t window_bytes = 0;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<End> ended;
  std::vector<pollfd> fds;
  int running = 0;
  // Gathering: when the last piece of the body came (or the last wait for more ended), and until
  // when the next read waits (none: the clock's epoch, long past).
  Clock::time_point last_piece{};
  Clock::time_point hold_until{};
  // What libcurl is told next: its time-out to begin with (which starts the exchange), then each
  // socket the poll saw ready, or its time-out again when none was.
  CURLMcode mc = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  while (true) {
    if (mc != CURLM_OK) {
      ended = End::failed;
      outcome.detail = curl_multi_strerror(mc);
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished) break;
    if (ctx && ctx->done()) {
      ended = ctx->deadline_exceeded() ? End::deadline : End::cancelled;
      break;
    }
    auto now = Clock::now();
    if (req.low_speed_time.count() > 0 && now - window_start >= req.low_speed_time) {
      if (st.received - window_bytes < req.low_speed_bytes) {
        ended = End::too_slow;
        break;
      }
      window_start = now;
      window_bytes = st.received;
    }
    auto wait = std::chrono::milliseconds(1000);
    if (ctx) {
      if (auto d = ctx->deadline()) {
        auto to = std::chrono::duration_cast<std::chrono::milliseconds>(*d - now) + std::chrono::milliseconds(1);
        wait = std::clamp(to, std::chrono::milliseconds(0), wait);
      }
    }
    if (req.low_speed_time.count() > 0) {
      auto to = std::chrono::duration_cast<std::chrono::milliseconds>(window_start + req.low_speed_time - now) +
                std::chrono::milliseconds(1);
      wait = std::clamp(to, std::chrono::milliseconds(0), wait);
    }
    long curl_wait = -1;
    curl_multi_timeout(multi, &curl_wait);
    if (curl_wait >= 0) wait = std::min(wait, std::chrono::milliseconds(curl_wait));
    std::chrono::nanoseconds timeout = wait;
    // While the pieces gather, the sockets are not watched: only a cancel (and libcurl's own
    // time-outs) end the wait early.
    const bool holding = hold_until > now && waker->fd() >= 0;
    if (holding) timeout = std::min<std::chrono::nanoseconds>(hold_until - now, timeout);
    hold_until = {};

    fds.clear();
    if (!holding) {
      for (auto [s, what] : watched.sockets) {
        short events = 0;
        if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
        if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
        fds.push_back({s, events, 0});
      }
    }
    std::size_t sockets = fds.size();
    if (waker->fd() >= 0) fds.push_back({waker->fd(), POLLIN, 0});
    timespec ts{static_cast<time_t>(timeout.count() / 1'000'000'000), static_cast<long>(timeout.count() % 1'000'000'000)};
    int n = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (n < 0 && errno != EINTR) {
      ended = End::failed;
      outcome.detail = "could not wait for the exchange";
      break;
    }
    // The next piece counts as quick when it is already there as the wait ends.
    if (holding) last_piece = Clock::now();
    if (fds.size() > sockets && (fds[sockets].revents & POLLIN)) waker->drain();
    bool acted = false;
    const int64_t received_before = st.received;
    for (std::size_t i = 0; i < sockets && mc == CURLM_OK; ++i) {
      // A hang-up or an error counts as ready for what libcurl waits for, so that it reads the end.
      const short r = fds[i].revents;
      int bits = 0;
      if ((fds[i].events & POLLIN) && (r & (POLLIN | POLLHUP | POLLERR))) bits |= CURL_CSELECT_IN;
      if ((fds[i].events & POLLOUT) && (r & (POLLOUT | POLLHUP | POLLERR))) bits |= CURL_CSELECT_OUT;
      if (r & (POLLERR | POLLNVAL)) bits |= CURL_CSELECT_ERR;
      if (bits == 0) continue;
      acted = true;
      mc = curl_multi_socket_action(multi, fds[i].fd, bits, &running);
    }
    if (!acted && mc == CURLM_OK) {
      long due = -1;
      curl_multi_timeout(multi, &due);
      if (due == 0) mc = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    if (req.gather.count() > 0 && st.received != received_before) {
      auto at = Clock::now();
      if (last_piece != Clock::time_point{} && at - last_piece < req.gather) hold_until = at + req.gather;
      last_piece = at;
    }
  }

  if (ctx && hook) ctx->remove_callback(hook);
  curl_multi_remove_handle(multi, h);
  curl_multi_cleanup(multi);

  if (ended) {
    outcome.end = *ended;
    return outcome;
  }
  if (st.stopped) {
    outcome.end = End::stopped;
    return outcome;
  }
  if (result == CURLE_OK) {
    if (!st.give_head()) {
      outcome.end = End::stopped;
      return outcome;
    }
    outcome.end = End::complete;
    return outcome;
  }
  outcome.end = End::failed;
  outcome.detail = errbuf[0] ? errbuf : curl_easy_strerror(result);
  if (result == CURLE_OPERATION_TIMEDOUT && ctx && ctx->deadline_exceeded()) outcome.end = End::deadline;
  return outcome;
}

}  // namespace corvella_agent::models::http
