// A cancellation context for blocking work: a stop that anyone may pull, an optional deadline,
// and children that stop with their parent. Threads wait on it instead of sleeping, so a stop
// wakes them at once. All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvella_agent::common {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never stopped unless `cancel` is called on it.
  [[nodiscard]] static ContextPtr background();
  // A child of `parent`: stopped when the parent stops, or by its own `cancel`.
  [[nodiscard]] static ContextPtr with_cancel(const ContextPtr& parent);
  // A child that also stops at `deadline` (or at the parent's, whichever comes first). A deadline
  // is noticed by whoever checks or waits on the context; callbacks run then.
  [[nodiscard]] static ContextPtr with_deadline(const ContextPtr& parent, Clock::time_point deadline);
  [[nodiscard]] static ContextPtr with_timeout(const ContextPtr& parent, Clock::duration limit);

  ~Context();

  // Stops this context and its children. The first reason sticks.
  void cancel();
  // True once stopped (by cancel, by the parent or by the deadline).
  [[nodiscard]] bool done();
  // "context canceled" or "context deadline exceeded"; empty while running.
  [[nodiscard]] std::string reason();
  [[nodiscard]] bool deadline_exceeded();
  [[nodiscard]] std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Waits up to `d`; true when the context stopped meanwhile (or already had).
  bool wait_for(Clock::duration d);
  // Waits until stopped.
  void wait();

  // Runs `f` once when the context stops (at once when it already has). The returned id can be
  // passed to `remove_callback` to drop a callback that has not run yet.
  uint64_t on_cancel(std::function<void()> f);
  void remove_callback(uint64_t id);

 private:
  Context() = default;
  void stop(bool by_deadline);
  void check_deadline_locked(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool by_deadline_ = false;
  std::optional<Clock::time_point> deadline_;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  uint64_t next_id_ = 1;
  ContextPtr parent_;
  uint64_t parent_hook_ = 0;
};

}  // namespace corvella_agent::common
