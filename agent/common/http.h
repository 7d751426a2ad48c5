// A small blocking HTTP(S) client over libcurl for the agent's one-shot requests: one request, one
// whole answer, under a cancellation context and a time limit. Safe to call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "agent/common/context.h"
#include "agent/common/error.h"

namespace corvella_agent::common {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // whole exchange; zero: none
  std::string ca_file;                       // extra trust anchors (PEM file); empty: the system's
};

struct HttpReply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  [[nodiscard]] std::string header(const std::string& lower_name) const;
};

// Sends `request` and reads the whole answer. An error means no answer arrived (no connection,
// time limit, the context stopped); its text is the transport's own, or the context's reason.
[[nodiscard]] Result<HttpReply> http_do(const HttpRequest& request, const ContextPtr& ctx);

}  // namespace corvella_agent::common
