#include "desktop/src/lib/task_pool.h"
#include "desktop/src/lib/panic.h"

namespace corvella_desktop::lib {

TaskPool::TaskPool(size_t keep_idle) : keep_idle_(keep_idle) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  queue_.clear();
  wake_.notify_all();
  gone_.wait(lock, [&] { return live_ == 0; });
}

void TaskPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  // Each queued task is matched by one idle thread; any task beyond that gets a thread of its own.
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(task));
    wake_.notify_one();
    return;
  }
  ++live_;
  lock.unlock();
  std::thread(&TaskPool::work, this, std::move(task)).detach();
}

size_t TaskPool::threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

void TaskPool::work(std::function<void()> task) {
  for (;;) {
    try {
      task();
    } catch (...) {
      raise_panic(panic_of_current_exception());
    }
    task = nullptr;
    std::unique_lock lock(mu_);
    if (stopping_ || idle_ >= keep_idle_) break;
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) break;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  std::lock_guard lock(mu_);
  if (--live_ == 0) gone_.notify_all();
}

}  // namespace corvella_desktop::lib
