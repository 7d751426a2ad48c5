// The asynchronous runtime that runs command bodies and background loops: a pool of threads that
// grows whenever every thread is busy, so a body that blocks (a keyring call, a child process, a
// 5-second stop) never holds back another call. Threads that finish their work wait for more and
// are kept up to a limit; the rest end.
//
// Any thread may call spawn(). The destructor waits for running tasks to end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvella_desktop::lib {

class TaskPool {
 public:
  explicit TaskPool(size_t keep_idle = 8);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a thread of the pool at once: on an idle thread when there is one, else on a new
  // thread. An exception thrown by `task` is a panic (panic.h): handed to the panic hook, then
  // dropped. After shutdown began, nothing runs.
  void spawn(std::function<void()> task);

  // Threads now in the pool (busy or idle); for tests and benchmarks.
  size_t threads() const;

 private:
  void work(std::function<void()> first);

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<std::function<void()>> queue_;
  size_t keep_idle_;
  size_t idle_ = 0;
  size_t live_ = 0;
  bool stopping_ = false;
};

}  // namespace corvella_desktop::lib
