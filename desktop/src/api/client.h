// The one HTTP client of the service: libcurl with the built-in root set, HTTP/1.1, TLS 1.2 or
// 1.3, no redirects followed, the environment's proxies honoured. Connections are pooled: every
// call borrows an idle handle (with its live connections) and gives it back.
//
// Thread-safe: many command tasks send through one client at once.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvella_desktop::api {

inline constexpr std::string_view user_agent = "corvella-desktop/0.2.0";

// What came back from a request that reached a server.
struct Reply {
  long status = 0;
  std::string body;
  // False when the body broke off or the time limit struck while it was read.
  bool body_complete = true;
};

struct HttpRequest {
  std::string method;                 // GET, POST, PUT, PATCH, DELETE
  std::string url;
  std::optional<std::string> body;    // sent as application/json
  const std::string* bearer = nullptr;  // the sign-in token, when the call carries it
  std::optional<std::chrono::milliseconds> limit;  // whole exchange, in place of the default
  std::optional<std::string> accept;  // the "accept" header, when the call sets one
};

class Stream;

class Client {
 public:
  struct Options {
    std::chrono::milliseconds connect_limit{10'000};
    std::chrono::milliseconds total_limit{30'000};
    // PEM roots to trust in place of the built-in set (tests only).
    std::optional<std::string> roots;
  };

  // Fails (with a reason) when libcurl cannot be set up.
  static std::expected<std::shared_ptr<Client>, std::string> build(Options options);
  static std::expected<std::shared_ptr<Client>, std::string> build() { return build(Options{}); }
  ~Client();

  // Sends one request. None when no reply came: the connection or TLS failed, the time limit
  // struck before the status line, or the request could not be formed.
  std::optional<Reply> send(const HttpRequest& request);

  // Starts one request whose reply is taken as it arrives (see stream.h). None when the request
  // could not be formed.
  std::unique_ptr<Stream> open_stream(const HttpRequest& request);

 private:
  friend class Stream;
  // Sets every option of `request` on the handle but where the reply goes; the header list and the
  // authorization line it makes are the caller's to free and wipe after the transfer.
  bool configure(void* handle, const HttpRequest& request, void** headers, std::string& authorization) const;

  explicit Client(Options options) : options_(std::move(options)) {}
  void* take_handle();
  void give_back(void* handle);

  Options options_;
  std::mutex mutex_;
  std::vector<void*> idle_;
};

// The one client of the run with the service's settings; a failure ends the start ("http client").
inline std::expected<std::shared_ptr<Client>, std::string> build_service_client() { return Client::build(); }

}  // namespace corvella_desktop::api
