// While a `StopOnSignal` lives, SIGINT and SIGTERM cancel a context instead of ending the process,
// so that what a command holds (boxes, cards, folders, the control file) is given back first.
// The signals are blocked in the constructing thread and in every thread started after it
// (children get a clean mask when they start); one watcher thread takes them with sigwait.
#pragma once

#include <atomic>
#include <csignal>
#include <thread>

#include "agent/common/context.h"

namespace corvella_agent::cli {

class StopOnSignal {
 public:
  explicit StopOnSignal(common::ContextPtr ctx);
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

 private:
  common::ContextPtr ctx_;
  sigset_t set_{};
  sigset_t old_{};
  std::atomic<bool> leaving_{false};
  std::thread watcher_;
};

}  // namespace corvella_agent::cli
