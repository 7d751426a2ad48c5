// A service double to try the agent by hand: it listens on 127.0.0.1 at a free port (printed
// first), lets one machine enroll with the code CV-DEMO-0000-0001, answers the device socket,
// prints every frame the agent sends and, after each join, hands it a "cpu-hash@1" task. Ctrl-C
// ends it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "testing/double/device_socket.h"
#include "testing/double/double.h"
#include "testing/double/enrollment.h"

namespace {
volatile std::sig_atomic_t stopping = 0;
}

int main() {
  std::signal(SIGINT, [](int) { stopping = 1; });
  std::signal(SIGTERM, [](int) { stopping = 1; });

  corvella_testing::ServiceDouble service;
  corvella_testing::EnrollmentDouble enrollment(service);
  const std::string device = "0d3e5f00-demo-4000-8000-000000000001";
  const std::string token = "cvd_demo_token_for_this_machine_only";
  enrollment.issue("CV-DEMO-0000-0001", {device, token, ""});
  corvella_testing::DeviceSocket socket(service, device, token);
  socket.set_join_response({{"approval", "approved"}, {"heartbeat_sec", 10}});

  std::printf("service double at %s\nenroll with: corvella-agent enroll --server %s --code CV-DEMO-0000-0001 --name demo\n",
              service.base_url().c_str(), service.base_url().c_str());
  std::fflush(stdout);

  size_t shown = 0;
  int joins = 0;
  while (!stopping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto frames = socket.frames();
    for (; shown < frames.size(); ++shown) {
      const auto& f = frames[shown];
      std::string text = f.raw.size() > 300 ? f.raw.substr(0, 300) + "..." : f.raw;
      std::printf("double: agent sent %s\n", text.c_str());
      if (f.event == "phx_join") {
        ++joins;
        socket.push("task", {{"id", "demo-task-" + std::to_string(joins)},
                             {"workload", "cpu-hash@1"},
                             {"input", {{"seed", "hello"}, {"rounds", 1000}}}});
      }
    }
    std::fflush(stdout);
  }
  return 0;
}
