// A one-shot hand-over between threads that the receiving side waits for under a context and a
// time limit. Internal to the sessions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/common/context.h"

namespace corvella_agent::access {

template <class T>
class Slot : public std::enable_shared_from_this<Slot<T>> {
 public:
  // The first value sticks; later ones are ignored.
  void set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_.emplace(std::move(value));
    cv_.notify_all();
  }

  // Waits until a value is set, `ctx` ends or `limit` (zero: none) passes. Gives the value, or
  // nothing when it did not come.
  std::optional<T> wait(const common::ContextPtr& ctx, std::chrono::milliseconds limit) {
    using Clock = common::Context::Clock;
    auto self = this->shared_from_this();
    auto hook = ctx->on_cancel([self] {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    });
    std::optional<Clock::time_point> until;
    if (limit.count() > 0) until = Clock::now() + limit;
    if (auto d = ctx->deadline(); d && (!until || *d < *until)) until = *d;
    std::unique_lock lock(mu_);
    while (!value_) {
      if (until) {
        if (cv_.wait_until(lock, *until) == std::cv_status::timeout && !value_) break;
      } else {
        cv_.wait(lock);
      }
      if (value_) break;
      lock.unlock();
      bool stopped = ctx->done();
      lock.lock();
      if (stopped && !value_) break;
    }
    std::optional<T> out;
    if (value_) out = std::move(*value_);
    lock.unlock();
    ctx->remove_callback(hook);
    return out;
  }

  bool has_value() {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace corvella_agent::access
