// corvella-local-service: the local service for trying Corvella on one machine. It listens on
// 127.0.0.1 at a free port, prints its address and the demo account, then one line for every
// request it answers, until Ctrl-C.
//
//   corvella-local-service [--install-stage-ms N] [--piece-gap-ms N]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "testing/demo/demo_service.h"

namespace {
volatile std::sig_atomic_t stopping = 0;
}

int main(int argc, char** argv) {
  corvella_testing::DemoService::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    long value = std::strtol(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--install-stage-ms") == 0) options.install_stage = std::chrono::milliseconds(value);
    else if (std::strcmp(argv[i], "--piece-gap-ms") == 0) options.piece_gap = std::chrono::milliseconds(value);
    else {
      std::fprintf(stderr, "usage: %s [--install-stage-ms N] [--piece-gap-ms N]\n", argv[0]);
      return 2;
    }
  }
  std::signal(SIGINT, [](int) { stopping = 1; });
  std::signal(SIGTERM, [](int) { stopping = 1; });

  corvella_testing::DemoService service(options);
  std::printf("local service at %s\ndemo account: e-mail %s  password %s\n", service.base_url().c_str(),
              options.demo_email.c_str(), options.demo_password.c_str());
  std::fflush(stdout);

  size_t shown = 0;
  while (!stopping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto requests = service.http().requests();
    for (; shown < requests.size(); ++shown) std::printf("%s %s\n", requests[shown].method.c_str(), requests[shown].path.c_str());
    std::fflush(stdout);
  }
  return 0;
}
