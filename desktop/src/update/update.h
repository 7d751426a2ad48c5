// The update commands: the check shared by `update_check` and the background check, the pending
// update it keeps, and `update_install`.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/src/lib/state.h"
#include "desktop/src/records/about.h"
#include "desktop/src/records/error.h"
#include "desktop/src/update/updater.h"

namespace corvella_desktop::update {

// The result of the last successful check: an update, or none. Only the check replaces it;
// update_install copies it.
class Pending {
 public:
  void replace(std::optional<Update> update) {
    std::lock_guard lock(mu_);
    value_ = std::move(update);
  }
  std::optional<Update> copy() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Update> value_;
};

using records::CommandError;
using records::UpdateSummary;

// The tray item's text after a check.
[[nodiscard]] std::string update_line_text(const std::optional<Update>& update);

// Looks for an update: none without a key (no_update_key, nothing fetched). A successful check
// replaces `pending` and sets the tray's update item (`line` may be null); a failed one leaves both.
[[nodiscard]] std::expected<std::optional<UpdateSummary>, CommandError> check_for_update(
    std::optional<std::string> pubkey, const Settings& base, Pending& pending, const UpdateLine* line);

// What update_install needs of the running program.
struct InstallSteps {
  Leaving* leaving = nullptr;
  std::function<void()> stop_agent;
  // Runs the install on the blocking-task pool and waits for it.
  std::function<std::expected<void, Failure>(std::function<std::expected<void, Failure>()>)> run_blocking;
  // Ends the program and starts it again; in the program it does not come back.
  std::function<void()> restart;
};

// Downloads the pending update (one progress message [done, total or null] per piece on
// `progress`), stops the agent, installs and restarts. Gives the error record on failure; on
// success it gives nothing only where `restart` comes back (tests).
[[nodiscard]] std::expected<void, CommandError> update_install(const Pending& pending,
                                                               const std::function<void(const nlohmann::json&)>& progress,
                                                               const InstallSteps& steps);

// The background update check's times: the first check `first` after the start, then one every
// `period`.
struct UpdateLoopTimes {
  std::chrono::milliseconds first{std::chrono::seconds(30)};
  std::chrono::milliseconds period{std::chrono::hours(24)};
};

// Starts the background update check through `spawn` (a task of its own), only when there is an
// update key: it waits `times.first`, checks, then checks again after every `times.period`, for as
// long as `wait` (the loops' pause) gives true. Gives whether a loop was started.
bool start_update_loop(const std::optional<std::string>& key, const std::function<void(std::function<void()>)>& spawn,
                       std::function<bool(std::chrono::milliseconds)> wait, std::function<void()> check,
                       UpdateLoopTimes times = {});

}  // namespace corvella_desktop::update
