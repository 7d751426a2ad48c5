// One outgoing HTTP(S) exchange over libcurl, driven on the calling thread and tied to a
// cancellation context: a cancel or the context's deadline ends the exchange at once (the wait for
// the network is woken, not polled). The answer's status and content type are handed over before
// the first byte of its body, and the body piece by piece, so callers can stream it, count it or
// stop it. Used by the model proxy and by the model downloads; safe to use from many threads at
// once (each exchange has its own handles).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/context.h"

namespace corvella_agent::models::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent when method is POST
  // Redirects: none are followed unless `max_redirects` > 0; `https_only` limits the first request
  // and every redirect to https.
  int max_redirects = 0;
  bool https_only = false;
  // Trust anchors: empty means the system's store. Only tests point this elsewhere.
  std::string ca_file;
  // Sends "Range: bytes=<from>-" when set.
  std::optional<int64_t> range_from;
  // An exchange that moves fewer than `low_speed_bytes` during any `low_speed_time` (from the start,
  // the connection included) is abandoned. Zero time means no such limit.
  std::chrono::milliseconds low_speed_time{0};
  int64_t low_speed_bytes = 1;
  // A bound on each request of the exchange as libcurl sees it; zero means none. The caller's
  // context deadline is enforced separately.
  std::chrono::milliseconds timeout{0};
  size_t buffer_size = 0;  // libcurl's receive buffer; 0 keeps its default
  // Pieces of the body that come less than `gather` apart are read together: after such a piece
  // the next read waits until `gather` has passed since it, so that a fast stream costs one
  // wake-up for several pieces instead of one each. A piece that comes alone is read at once, and a
  // cancel ends the wait at once. Zero reads every piece as it comes.
  std::chrono::microseconds gather{0};
};

struct Head {
  int status = 0;
  std::string content_type;
};

// `on_head` runs once, as soon as the answer's headers have arrived (before any of its body), and
// `on_data` for every piece. Either may stop the exchange by returning false.
struct Handlers {
  std::function<bool(const Head&)> on_head;
  std::function<bool(std::string_view)> on_data;
};

enum class End {
  complete,    // the whole answer arrived
  stopped,     // a handler returned false
  cancelled,   // the context was cancelled
  deadline,    // the context's deadline passed
  too_slow,    // the low-speed limit was hit
  bad_request, // the request could not be made (unusable address, ...)
  failed,      // no answer, a broken connection, a refused redirect, a TLS failure
};

struct Outcome {
  End end = End::failed;
  bool got_head = false;  // an answer (status line and headers) arrived
  Head head;
  std::string detail;  // libcurl's words for a failure
};

[[nodiscard]] Outcome perform(const Request& request, const common::ContextPtr& ctx, Handlers& handlers);

// Parts of an absolute URL, as libcurl reads it. Empty optional when it does not parse.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  bool has_user = false;
};
[[nodiscard]] std::optional<UrlParts> parse_url(const std::string& url);

}  // namespace corvella_agent::models::http
