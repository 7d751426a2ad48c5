// Notebook sessions: a notebook server in the session's box, listening only on a Unix socket, and
// the customer's HTTP requests and WebSocket streams carried to it over the relay as numbered
// frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/access/isolation.h"
#include "agent/common/context.h"
#include "agent/common/error.h"

namespace corvella_agent::access {

// What the starter of a notebook server gets.
struct NotebookStart {
  std::string Socket;   // the socket's path on the machine
  std::string BaseURL;  // the order's base path, "/nb/<session>/"
  std::string Work;     // the scratch work folder
  BoxSpec Box;          // the session's box
  bool Open = false;    // runs on the host, without the box
  std::vector<std::string> Env;  // the environment in the open
};

// An answer of the notebook server.
struct NotebookAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // one pair per value
  std::string body;
};

// One HTTP request to a server on a Unix socket, whatever the host name; no compression is asked
// for and redirects are passed on. Errors: "no answer" (nothing came back) or "too large" (the body
// passed `body_limit` or broke off). The answer to a HEAD request has no body.
struct UnixRequest {
  std::string socket;
  std::string method;
  std::string target;  // path and query
  std::string host = "notebook";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds limit{120000};
  size_t body_limit = 8 << 20;
  bool cut_body = false;  // a longer body is cut off at `body_limit` instead of failing
};
[[nodiscard]] common::Result<NotebookAnswer> unix_http(const UnixRequest& req, const common::ContextPtr& ctx);

// The base64 forms of the frames (standard alphabet, with padding).
[[nodiscard]] std::string base64(std::string_view bytes);

}  // namespace corvella_agent::access
