// An error-report endpoint for the tests: takes envelopes of the Sentry envelope protocol on
// "POST /api/<project>/envelope/" of a service double and keeps each one, read into its parts.
//
// An envelope is a header line (a JSON object), then items: each an item header line (a JSON
// object, with "type" and optionally "length") and its payload: exactly "length" bytes when a
// length is given, else the rest of the line. Lines end with "\n"; the last may not.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/double/double.h"

namespace corvella_testing {

struct EnvelopeItem {
  nlohmann::json header;
  std::string payload;   // raw bytes
  nlohmann::json event;  // the payload read as JSON when the type is "event"; null otherwise
};

struct Envelope {
  HttpRequest request;  // as it arrived: headers and the raw body
  nlohmann::json header;
  std::vector<EnvelopeItem> items;
  std::string problem;  // why the body is not a well-formed envelope; empty when it is
};

// Reads an envelope body; what does not follow the protocol is named in `problem`.
[[nodiscard]] Envelope read_envelope(std::string_view body);

class ReportSink {
 public:
  // Serves the envelope route of `project` on `server`, answering `status` to every report.
  ReportSink(ServiceDouble& server, std::string project, int status = 200);

  // A DSN that points at this sink with `key` as its public key.
  [[nodiscard]] std::string dsn(const std::string& key) const;
  [[nodiscard]] std::string path() const { return "/api/" + project_ + "/envelope/"; }

  [[nodiscard]] std::vector<Envelope> envelopes() const;

 private:
  struct Log {
    std::mutex mu;
    std::vector<Envelope> got;
  };
  ServiceDouble& server_;
  std::string project_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();  // shared with the route, which may outlive us
};

}  // namespace corvella_testing
