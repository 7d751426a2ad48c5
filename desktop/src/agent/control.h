// The client of the agent's loopback control API. The agent announces where it listens, and the
// key it wants, in control.json in the agent folder; every route answers the agent's Status.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/records/computer.h"

namespace corvella_desktop::agent {

struct Agent;

// An HTTP client for the control API: a limit for the whole of each request, no proxy (neither
// configured nor from the environment), no redirects followed, no user agent. Safe for concurrent
// use: each request has a handle of its own.
class ControlClient {
 public:
  struct Options {
    std::chrono::milliseconds limit{5000};
  };
  // Fails when libcurl cannot be set up.
  [[nodiscard]] static std::expected<std::shared_ptr<ControlClient>, std::string> build(Options options);
  [[nodiscard]] static std::expected<std::shared_ptr<ControlClient>, std::string> build() {
    return build(Options{});
  }

  struct Reply {
    long status = 0;
    std::string body;
  };
  // Sends `method` to `url` with the bearer key and no body. None on any transport failure, the
  // time limit included, or when the body could not be read whole.
  [[nodiscard]] std::optional<Reply> send(std::string_view method, const std::string& url,
                                          const std::string& token) const;

 private:
  explicit ControlClient(Options options) : options_(options) {}
  Options options_;
};

// The three routes.
inline constexpr std::string_view status_path = "/v1/status";
inline constexpr std::string_view pause_path = "/v1/pause";
inline constexpr std::string_view resume_path = "/v1/resume";

// Asks the running agent: reads <agent folder>/control.json afresh, sends `method` ("GET" or
// "POST") to `path` on the address it names (which must begin "127.0.0.1:"), and gives the
// agent's Status. Every failure gives no answer; nothing is retried, logged or reported.
// The control file's address is used only when it is exactly "127.0.0.1:" and a port (1-65535):
// anything more could lead the agent's key to another host.
[[nodiscard]] bool loopback_address(std::string_view address);

[[nodiscard]] std::optional<records::Status> agent_control_call(const Agent& agent, std::string_view method,
                                                                std::string_view path);

}  // namespace corvella_desktop::agent
