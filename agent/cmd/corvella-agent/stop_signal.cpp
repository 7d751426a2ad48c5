#include "agent/cmd/corvella-agent/stop_signal.h"

#include <pthread.h>

#include "agent/report/report.h"

namespace corvella_agent::cli {

StopOnSignal::StopOnSignal(common::ContextPtr ctx) : ctx_(std::move(ctx)) {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  watcher_ = std::thread([this] {
    while (true) {
      int sig = 0;
      if (::sigwait(&set_, &sig) != 0) continue;
      if (leaving_) return;
      report::Contain("signal", [this] { ctx_->cancel(); });
    }
  });
}

StopOnSignal::~StopOnSignal() {
  leaving_ = true;
  ::pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace corvella_agent::cli
