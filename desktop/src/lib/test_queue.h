// For tests: a GUI queue whose closures wait until the test thread, playing the GUI thread, runs them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "desktop/src/lib/dispatcher.h"

namespace corvella_desktop::lib {

class TestQueue : public GuiQueue {
 public:
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Runs posted closures in order until `done` holds; fails the test after a generous guard.
  void run_until(const std::function<bool()>& done) {
    while (!done()) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); })) {
          ADD_FAILURE() << "nothing was posted to the GUI thread";
          return;
        }
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }
  size_t pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace corvella_desktop::lib
