// Managed state of the desktop shell: values that live for the whole run and that commands and
// loops reach by type, plus the small shared types that start-up makes (`Asking`, `Leaving`) and the
// tray's two settable lines (`StatusLine`, `UpdateLine`).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace corvella_desktop {

// A wake-all notifier for running model questions. A question takes a ticket when it starts;
// `wake_all` stops every ticket taken before it and nothing taken after. Safe from any thread.
class Asking {
 public:
  using Ticket = uint64_t;
  Ticket ticket() const;
  // True once `wake_all` ran after `ticket` was taken.
  bool stopped(Ticket ticket) const;
  // Waits until the ticket is stopped or `limit` passed; gives whether it was stopped.
  bool wait_for(Ticket ticket, std::chrono::milliseconds limit) const;
  void wake_all();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t generation_ = 0;
};

// Set while the program is leaving (uninstall, an update being installed): the status loop makes
// no tick meanwhile.
class Leaving {
 public:
  bool get() const { return flag_.load(); }
  void set(bool on) { flag_.store(on); }

 private:
  std::atomic<bool> flag_{false};
};

// A tray menu line whose text can be set from any thread; the change is carried to the GUI thread
// by the setter the tray gives it. Failures are the tray's business and are not reported.
class MenuLine {
 public:
  explicit MenuLine(std::function<void(std::string)> setter) : setter_(std::move(setter)) {}
  void set_text(std::string text) const {
    if (setter_) setter_(std::move(text));
  }

 private:
  std::function<void(std::string)> setter_;
};

// The tray's "status" item, set by the supervision tick.
class StatusLine : public MenuLine {
  using MenuLine::MenuLine;
};
// The tray's "updates" item, set by the update check.
class UpdateLine : public MenuLine {
  using MenuLine::MenuLine;
};

}  // namespace corvella_desktop

namespace corvella_desktop::lib {

// Values kept by type, each type at most once for the whole run. Filled on the GUI thread during
// start-up and the setup step; read from any thread afterwards.
class ManagedState {
 public:
  // Adds `value` as the one value of type T; gives false (and keeps the old one) when T is there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  // The value of type T, or null when none was added.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace corvella_desktop::lib
