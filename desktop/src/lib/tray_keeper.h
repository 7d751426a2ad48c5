// Keeps the tray icon registered with the tray host.
//
// The indicator library looks for the tray host and for its own bus connection at the same time.
// When the host's answer comes first (a loaded machine, a busy login) the library never registers
// the icon and it stays off the panel although a host is there. The keeper notices an icon that is
// still not registered some time after a host was seen and has it made again, waiting twice as long
// before each further try and giving up after a few. Once the icon was registered the library itself
// follows the host coming and going, and the keeper is done.
//
// GUI thread only. When checks run is up to `schedule`, so tests run them by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace corvella_desktop::lib {

struct TrayKeeperOptions {
  std::chrono::milliseconds first_check{3000};  // after a host was seen
  int remakes = 5;                              // at most
};

class TrayKeeper {
 public:
  // Runs `fn` once after `delay` (on the GUI thread).
  using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

  TrayKeeper(TrayKeeperOptions options, Schedule schedule, std::function<bool()> registered,
             std::function<void()> remake);
  ~TrayKeeper();
  TrayKeeper(const TrayKeeper&) = delete;
  TrayKeeper& operator=(const TrayKeeper&) = delete;

  // A tray host is on the bus / has gone.
  void host_appeared();
  void host_vanished();

  int remakes() const { return remakes_; }

 private:
  void check(uint64_t round);
  void schedule_check();

  TrayKeeperOptions options_;
  Schedule schedule_;
  std::function<bool()> registered_;
  std::function<void()> remake_;
  std::chrono::milliseconds delay_;
  uint64_t round_ = 0;  // a check of an older round is void
  bool host_ = false;
  bool done_ = false;
  int remakes_ = 0;
  std::shared_ptr<TrayKeeper*> self_;  // cleared when the keeper goes; scheduled checks hold it
};

}  // namespace corvella_desktop::lib
