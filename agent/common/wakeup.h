// An eventfd that other threads write to wake a poll or an event loop. The descriptor lives as long
// as the object, so a thread that holds it and wakes late never writes to a descriptor closed (or
// already reused) under it. Waking and draining are safe from any thread.
#pragma once

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace corvella_agent::common {

class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // -1 when the system gave no descriptor; waking and draining then do nothing.
  int fd() const { return fd_; }

  void wake() const {
    if (fd_ < 0) return;
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

  // Takes every wake so far, so that the descriptor reads as not ready again.
  void drain() const {
    if (fd_ < 0) return;
    uint64_t count;
    (void)!::read(fd_, &count, sizeof count);
  }

 private:
  const int fd_;
};

}  // namespace corvella_agent::common
