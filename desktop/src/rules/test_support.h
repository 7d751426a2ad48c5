// Helpers of the rules tests: an agent folder whose agent answers through a fake control API that
// keeps a paused flag, a settings file in a scratch folder, and a tray line that records its texts.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/src/agent/test_support.h"
#include "desktop/src/rules/tick.h"
#include "testing/double/double.h"

namespace corvella_desktop::rules::testing {

using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;

// A control API answering the three routes like the agent: the status with its paused flag.
class FakeControl {
 public:
  explicit FakeControl(bool paused = false) : paused_(paused) {
    auto status = [this] {
      std::string body = std::string(R"({"version":"0.2.0","device_id":"dev-1","name":"box","server":"http://s",)") +
                         R"("connected":true,"paused":)" + (paused_ ? "true" : "false") +
                         R"(,"can_run_jobs":true,"models":null})" + "\n";
      return HttpResponse::json(200, body);
    };
    double_.route("GET", "/v1/status", [status](const HttpRequest&) { return status(); });
    double_.route("POST", "/v1/pause", [this, status](const HttpRequest&) {
      if (refuse_changes_) return HttpResponse::json(500, R"({"error":"could not pause"})");
      paused_ = true;
      return status();
    });
    double_.route("POST", "/v1/resume", [this, status](const HttpRequest&) {
      if (refuse_changes_) return HttpResponse::json(500, R"({"error":"could not resume"})");
      paused_ = false;
      return status();
    });
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(double_.port()); }
  // The changes asked for, in order ("pause", "resume").
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& r : double_.requests())
      if (r.method == "POST") out.push_back(r.path == "/v1/pause" ? "pause" : "resume");
    return out;
  }
  size_t requests() const { return double_.requests().size(); }
  bool paused() const { return paused_; }
  void refuse_changes() { refuse_changes_ = true; }

 private:
  std::atomic<bool> paused_;
  std::atomic<bool> refuse_changes_{false};
  corvella_testing::ServiceDouble double_;
};

// The tray line's texts, newest last.
struct Line {
  std::shared_ptr<std::vector<std::string>> texts = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  StatusLine line{[texts = texts, mu = mu](std::string text) {
    std::lock_guard lock(*mu);
    texts->push_back(std::move(text));
  }};
  std::string last() const {
    std::lock_guard lock(*mu);
    return texts->empty() ? "" : texts->back();
  }
};

// Probes with fixed measurements.
inline Probes fixed(unsigned minute, Power power = Power::mains, std::optional<uint64_t> idle = 0) {
  return Probes{[idle] { return idle; }, [power] { return power; }, [minute] { return minute; }};
}

}  // namespace corvella_desktop::rules::testing
