#include "desktop/src/lib/state.h"

namespace corvella_desktop {

Asking::Ticket Asking::ticket() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool Asking::stopped(Ticket ticket) const {
  std::lock_guard lock(mu_);
  return generation_ > ticket;
}

bool Asking::wait_for(Ticket ticket, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return generation_ > ticket; });
}

void Asking::wake_all() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

}  // namespace corvella_desktop
