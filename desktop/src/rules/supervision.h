// The supervision side of the setup step and of the exit path: the `Agent` and the `SettingsFile`
// made once per run and kept as managed state, the status loop that runs the supervision tick,
// and stopping all of it when the program ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "desktop/src/lib/state.h"
#include "desktop/src/lib/task_pool.h"

namespace corvella_desktop::rules {

// Builds the Agent (the agent program beside `own_program`, its folder <config home>/corvella,
// the environment of every agent process, the control-API client) and the SettingsFile
// (<data home>/<identifier>/settings.json), and adds both to `state`. The resource folder is the
// folder that holds `own_program`. Fails when <config home> or <data home> cannot be had, or with
// "http client" when the control-API client cannot be built.
[[nodiscard]] std::expected<void, std::string> setup_supervision(lib::ManagedState& state,
                                                                 const std::filesystem::path& own_program);

// The background loops' pause between passes, ended early for good when the program ends. Kept as
// managed state by start_status_loop; every loop waits through it.
class LoopPause {
 public:
  // Waits `period`; false once the program is ending (at once when it already is).
  [[nodiscard]] bool wait(std::chrono::milliseconds period);
  void end();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// The status loop, started as a task: a tick at once, then one `period` after each tick ended;
// while `Leaving` is set it only waits. It takes the managed Agent, SettingsFile and StatusLine
// afresh at every pass.
void start_status_loop(lib::ManagedState& state, lib::TaskPool& tasks,
                       std::chrono::milliseconds period = std::chrono::seconds(5));

// At exit: ends the loops' waiting and stops the agent this program started; no tick or command
// still running starts it again.
void stop_supervision(lib::ManagedState& state);

}  // namespace corvella_desktop::rules
