// Running one customer job from its signed envelope to its exit: verify the manifest, prove the
// fetched code, decide between the box and an open run, prepare the work folder and volumes, run
// the entry script under the signed time limit with its output going where the caller says, and
// clean everything up. The single road by which job code runs; it keeps nothing after it returns
// but the volumes (and, when asked, the code folder).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/common/context.h"
#include "agent/common/error.h"
#include "agent/guard/box.h"
#include "agent/guard/manifest.h"

namespace corvella_agent::guard {

inline constexpr std::string_view kTimeLimit = "job reached its time limit";

struct RunOptions {
  std::string DeviceID;                  // the manifest must name it
  std::string Dir;                       // the job's code files, already fetched
  std::string Interpreter = "python3";   // runs the entry script
  bool Isolate = false;                  // run in the box; false runs in the open as the agent's user
  // Called with the work folder after the job ended on its own (not at its time limit).
  std::function<common::Status(const std::string& work)> Collect;
  // Started just before the job runs; the stop function it gives is called exactly once.
  std::function<std::function<void()>(const std::string& work)> Watch;
  std::string Data;       // folder with the job's data files; empty: none
  bool KeepCode = false;  // leave the code folder in place afterwards
  Sink Stdout;            // the job's standard output
  Sink Stderr;            // the job's standard error
  // How long to wait for the process and its output after it (or its time) ended.
  std::chrono::milliseconds WaitDelay = kWaitDelay;
};

// Made only once the job has been started or attempted.
struct Result {
  int ExitCode = -1;     // 0..255 when it ended on its own; -1 after a signal or when never started
  double Seconds = 0;    // wall-clock time from start to end
  bool TimedOut = false; // the time limit ended it
  bool Isolated = false; // it ran in the box
};

struct RunOutcome {
  std::optional<Manifest> manifest;  // none: verification refused it
  std::optional<Result> result;      // none: no job process ran
  std::optional<common::Error> error;
};

// Runs the job on the calling thread; `ctx` is the caller's (a cancellation stops the box and
// counts as a normal end).
[[nodiscard]] RunOutcome RunWith(const common::ContextPtr& ctx, std::string_view envelope,
                                 std::string_view key, const RunOptions& options);

// The open run's environment: the job environment, then PATH, SystemRoot, TEMP and TMP as far as
// they are set in ours.
[[nodiscard]] std::vector<std::string> cleanEnv(const Manifest& m);

}  // namespace corvella_agent::guard
