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
      self->stopped_ = true;
      self->cv_.notify_all();
    });
    std::optional<Clock::time_point> until;
    if (limit.count() > 0) until = Clock::now() + limit;
    if (auto d = ctx->deadline(); d && (!until || *d < *until)) until = *d;
    bool stopped = ctx->done();  // also notices a deadline that has passed
    std::unique_lock lock(mu_);
    while (!value_ && !stopped && !stopped_) {
      if (until) {
        if (Clock::now() >= *until) break;
        cv_.wait_until(lock, *until);
      } else {
        cv_.wait(lock);
      }
    }
    std::optional<T> out;
    if (value_) out = std::move(*value_);
    stopped_ = false;
    lock.unlock();
    ctx->remove_callback(hook);
    return out;
  }

  // Takes a value that nobody waited for.
  std::optional<T> take() {
    std::lock_guard lock(mu_);
    std::optional<T> out;
    if (value_) out = std::move(*value_);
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
  bool stopped_ = false;
};

}  // namespace corvella_agent::access
