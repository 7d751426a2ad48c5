// A private D-Bus session bus for one test process, optionally with a real Secret Service
// (gnome-keyring-daemon, unlocked, secrets only) in a fresh HOME. It points
// DBUS_SESSION_BUS_ADDRESS, HOME and the XDG folders of this process at itself, so it must be
// made before anything in the process talks to the session bus, and only once per process.
#pragma once

#include <string>
#include <sys/types.h>

namespace corvella_testing {

class PrivateBus {
 public:
  explicit PrivateBus(bool with_keyring);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when everything started; else why not (the test then skips).
  const std::string& trouble() const { return trouble_; }
  const std::string& home() const { return home_; }

 private:
  std::string trouble_;
  std::string home_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace corvella_testing
