// The supervision side of the setup step and of the exit path: the `Agent` and the `SettingsFile`
// made once per run and kept as managed state, the status loop that runs the supervision tick,
// and stopping all of it when the program ends.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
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

// At exit: ends the status loop's waiting and stops the agent this program started.
void stop_supervision(lib::ManagedState& state);

}  // namespace corvella_desktop::rules
