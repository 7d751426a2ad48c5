// A change signal between threads: `notify` marks a change, signals that wait together merge into
// one, and the reader takes it with `take`. A listener, when set, is woken on every notify so that
// an event loop need not poll. All members are safe to call from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace corvella_agent::common {

class Signal {
 public:
  // Marks a change; a change that has not been taken yet absorbs this one.
  void notify() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      pending_ = true;
      wake = listener_;
    }
    if (wake) wake();
  }
  // True when a change was waiting; the signal is empty afterwards.
  bool take() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
  }
  // Sets (or, with an empty function, removes) the one listener. It runs on the notifying thread.
  void listen(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    listener_ = std::move(wake);
  }

 private:
  std::mutex mu_;
  bool pending_ = false;
  std::function<void()> listener_;
};

}  // namespace corvella_agent::common
