// The service double: a scriptable stand-in for the Corvella service (and for other HTTP peers the
// tests need: model-file hosts, owners' model servers, error-report sinks, job queues). It listens on
// 127.0.0.1 at a free port, over plain HTTP or HTTPS with a certificate authority made at start, and
// serves one thread per connection. Tests register handlers per route; every request is logged.
//
// It knows nothing of the product's code: each handler is written from the documented wire protocol.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvella_testing {

struct HttpRequest {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // as sent: path and query
  std::string path;                            // target without the query
  std::string query;                           // after '?', undecoded; empty when none
  std::map<std::string, std::string> headers;  // names in lower case; last one wins
  std::string body;                            // raw bytes

  std::string header(const std::string& lower_name) const;
  // The decoded value of one query parameter (application/x-www-form-urlencoded), if present.
  std::optional<std::string> param(const std::string& name) const;
};

// Writes a streamed body piece by piece (chunked transfer encoding). `write` gives false once the
// client has gone.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual bool write(const std::string& piece) = 0;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added for `body`
  std::string body;
  std::string content_type = "application/json";
  // Misbehaviour on demand.
  std::chrono::milliseconds delay_before_headers{0};  // stall before anything is sent
  bool drop = false;                                  // close the connection without an answer
  // When set, the body is streamed instead: the handler writes pieces (e.g. server-sent events) and
  // may sleep between them; returning ends the body.
  std::function<void(BodyWriter&)> stream;
  // With `body` only: send the headers and this many bytes of the body, then close.
  std::optional<size_t> cut_body_after;

  static HttpResponse json(int status, std::string body);
  static HttpResponse text(int status, std::string body);
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// One accepted WebSocket connection, used from its handler's own thread.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual bool send_text(const std::string& message) = 0;
  virtual bool send_binary(const std::string& message) = 0;
  // Reads one message. Gives nullopt when the peer closed or the connection failed, or when
  // `timeout` (if given) passed without a message (then `timed_out()` is true).
  struct Message {
    std::string data;
    bool binary = false;
  };
  virtual std::optional<Message> read(std::optional<std::chrono::milliseconds> timeout = {}) = 0;
  virtual bool timed_out() const = 0;
  // A closing handshake with a code and reason.
  virtual void close(uint16_t code = 1000, const std::string& reason = "") = 0;
  // Closes the TCP connection at once, with no closing handshake.
  virtual void drop() = 0;
  // Sees each message as it arrives, on the double's I/O thread; one it gives true for is not
  // queued for `read`. For benchmarks that take many messages without a hand-off.
  virtual void set_peek(std::function<bool(const Message&)> peek) = 0;
};

struct WsRoute {
  // Decides whether to accept the upgrade: nullopt accepts; a response refuses with it (e.g. 403).
  std::function<std::optional<HttpResponse>(const HttpRequest&)> admit;
  // Runs for the life of the connection on its own thread.
  std::function<void(WsPeer&, const HttpRequest&)> session;
};

class ServiceDouble {
 public:
  struct Options {
    bool tls = false;                      // HTTPS/WSS with a test authority made at start
    std::vector<std::string> tls_names = {"localhost", "127.0.0.1"};  // names in the certificate
  };
  ServiceDouble();
  explicit ServiceDouble(Options options);
  ~ServiceDouble();  // stop()
  // Stops listening and waits for every connection thread, so that no handler runs afterwards.
  // A fixture whose handlers use members declared after the double calls it before they go.
  void stop();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"; `host` may be "localhost".
  std::string base_url(const std::string& host = "127.0.0.1") const;
  std::string ws_url(const std::string& host = "127.0.0.1") const;  // ws:// or wss://
  // With tls: the authority's certificate in PEM, and a file holding it (for CURLOPT_CAINFO etc.).
  std::string ca_pem() const;
  std::string ca_file() const;

  // Exact method and path ("*" as method matches any). A later registration of the same route
  // replaces the earlier one.
  void route(const std::string& method, const std::string& path, Handler handler);
  // Method and a path prefix; exact routes are tried first, then the longest prefix.
  void route_prefix(const std::string& method, const std::string& prefix, Handler handler);
  // Answers the given responses in turn, then repeats the last one (e.g. 503, 503, 200).
  void script(const std::string& method, const std::string& path, std::vector<HttpResponse> replies);
  void websocket(const std::string& path, WsRoute route);

  // Every request so far (WebSocket upgrades included), in arrival order.
  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> requests_to(const std::string& path) const;
  // Waits until at least `n` requests to `path` arrived; false on timeout.
  bool wait_for_requests(const std::string& path, size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear_log();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvella_testing
