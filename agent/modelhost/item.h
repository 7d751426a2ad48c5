// Inside the model host: one hosted model and the small signals its tasks use. Not for other modules.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/common/context.h"
#include "agent/modelhost/modelhost.h"

namespace corvella_agent::modelhost {

// Opens once; any number of threads wait for it.
struct Host::Latch : std::enable_shared_from_this<Host::Latch> {
  void open() {
    {
      std::lock_guard lock(mu);
      is_open = true;
    }
    cv.notify_all();
  }
  bool opened() {
    std::lock_guard lock(mu);
    return is_open;
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return is_open; });
  }
  // Waits until open or until `ctx` ends; true when open.
  bool wait(const common::ContextPtr& ctx) {
    // The callback keeps the latch alive: it may run on another thread after we stopped waiting.
    uint64_t hook = ctx->on_cancel([self = shared_from_this()] {
      std::lock_guard lock(self->mu);
      self->cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return is_open || ctx->done(); });
    bool result = is_open;
    lock.unlock();
    ctx->remove_callback(hook);
    return result;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool is_open = false;
};

// All fields are guarded by the host's lock.
struct Host::Item {
  Spec spec;
  bool verified = false;
  std::string state;
  std::string detail;
  int64_t done = 0;
  int port = 0;
  std::function<void()> cancel = [] {};
  std::shared_ptr<Latch> finished;
  bool removed = false;
};

}  // namespace corvella_agent::modelhost
