#include "agent/common/context.h"

namespace corvella_agent::common {

ContextPtr Context::background() { return ContextPtr(new Context()); }

ContextPtr Context::with_cancel(const ContextPtr& parent) {
  ContextPtr child(new Context());
  if (parent) {
    child->deadline_ = parent->deadline_;
    child->parent_ = parent;
    std::weak_ptr<Context> weak = child;
    child->parent_hook_ = parent->on_cancel([weak, parent_raw = parent.get()] {
      if (auto c = weak.lock()) c->stop(false);
      (void)parent_raw;
    });
    // A parent stopped by its deadline passes that reason on.
    if (parent->done()) child->stop(parent->deadline_exceeded());
  }
  return child;
}

ContextPtr Context::with_deadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr child = with_cancel(parent);
  std::lock_guard lock(child->mu_);
  if (!child->deadline_ || deadline < *child->deadline_) child->deadline_ = deadline;
  return child;
}

ContextPtr Context::with_timeout(const ContextPtr& parent, Clock::duration limit) {
  return with_deadline(parent, Clock::now() + limit);
}

Context::~Context() {
  if (parent_ && parent_hook_) parent_->remove_callback(parent_hook_);
}

void Context::stop(bool by_deadline) {
  std::vector<std::pair<uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    by_deadline_ = by_deadline;
    run.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, f] : run) f();
}

void Context::cancel() { stop(false); }

void Context::check_deadline_locked(std::unique_lock<std::mutex>& lock) {
  if (!done_ && deadline_ && Clock::now() >= *deadline_) {
    lock.unlock();
    stop(true);
    lock.lock();
  }
}

bool Context::done() {
  std::unique_lock lock(mu_);
  check_deadline_locked(lock);
  return done_;
}

bool Context::deadline_exceeded() {
  std::unique_lock lock(mu_);
  check_deadline_locked(lock);
  return done_ && by_deadline_;
}

std::string Context::reason() {
  std::unique_lock lock(mu_);
  check_deadline_locked(lock);
  if (!done_) return {};
  return by_deadline_ ? "context deadline exceeded" : "context canceled";
}

bool Context::wait_for(Clock::duration d) {
  auto until = Clock::now() + d;
  std::unique_lock lock(mu_);
  while (true) {
    check_deadline_locked(lock);
    if (done_) return true;
    auto now = Clock::now();
    if (now >= until) return false;
    auto wake = until;
    if (deadline_ && *deadline_ < wake) wake = *deadline_;
    cv_.wait_until(lock, wake);
  }
}

void Context::wait() {
  std::unique_lock lock(mu_);
  while (true) {
    check_deadline_locked(lock);
    if (done_) return;
    if (deadline_) cv_.wait_until(lock, *deadline_);
    else cv_.wait(lock);
  }
}

uint64_t Context::on_cancel(std::function<void()> f) {
  std::unique_lock lock(mu_);
  check_deadline_locked(lock);
  if (done_) {
    lock.unlock();
    f();
    return 0;
  }
  uint64_t id = next_id_++;
  callbacks_.emplace_back(id, std::move(f));
  return id;
}

void Context::remove_callback(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(callbacks_, [id](auto& p) { return p.first == id; });
}

}  // namespace corvella_agent::common
