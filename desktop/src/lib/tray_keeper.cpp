#include "desktop/src/lib/tray_keeper.h"

namespace corvella_desktop::lib {

TrayKeeper::TrayKeeper(TrayKeeperOptions options, Schedule schedule, std::function<bool()> registered,
                       std::function<void()> remake)
    : options_(options),
      schedule_(std::move(schedule)),
      registered_(std::move(registered)),
      remake_(std::move(remake)),
      delay_(options.first_check),
      self_(std::make_shared<TrayKeeper*>(this)) {}

TrayKeeper::~TrayKeeper() { *self_ = nullptr; }

void TrayKeeper::host_appeared() {
  if (done_) return;
  host_ = true;
  ++round_;
  schedule_check();
}

void TrayKeeper::host_vanished() {
  host_ = false;
  ++round_;
}

void TrayKeeper::schedule_check() {
  schedule_(delay_, [self = self_, round = round_] {
    if (*self) (*self)->check(round);
  });
}

void TrayKeeper::check(uint64_t round) {
  if (round != round_ || !host_ || done_) return;
  if (registered_()) {
    done_ = true;
    return;
  }
  if (remakes_ >= options_.remakes) {
    done_ = true;
    return;
  }
  ++remakes_;
  remake_();
  delay_ *= 2;
  schedule_check();
}

}  // namespace corvella_desktop::lib
