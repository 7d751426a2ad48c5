// Starting programs: each in a process group of its own, with a time limit and a cancellation
// context that kill the whole group, and its output captured.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "agent/common/context.h"
#include "agent/common/error.h"

namespace corvella_agent::common {

struct Command {
  std::vector<std::string> argv;                 // argv[0] is looked up on PATH when it has no '/'
  std::optional<std::vector<std::string>> env;   // "NAME=value" entries; none: inherit ours
  std::string dir;                               // working folder; empty: ours
  std::string input;                             // written to standard input, then closed
  bool inherit_stdin = false;                    // with no input: keep ours instead of /dev/null
  bool capture_stdout = true;                    // else standard output goes to /dev/null
  bool capture_stderr = true;                    // else standard error is inherited
  size_t output_limit = 16 << 20;                // bytes kept of each captured stream
};

struct Outcome {
  int exit_code = -1;     // the exit status; -1 when killed by a signal
  int signal = 0;         // the signal that ended it, if any
  bool timed_out = false; // the time limit was reached and the group killed
  bool cancelled = false; // the context stopped and the group was killed
  std::string out;
  std::string err;
};

// Runs `cmd` to its end. `limit` of zero means no time limit. Gives an error only when the
// program could not be started ("<name>: <reason>").
[[nodiscard]] Result<Outcome> run(const Command& cmd, const ContextPtr& ctx,
                                  std::chrono::milliseconds limit = {});

// A started program that runs on while the caller does other work (servers, runtimes, shells).
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();  // kills the group and reaps it when still running

  // Starts `cmd`. Captured streams are readable through `stdout_fd`/`stderr_fd` (the caller reads
  // them; with neither captured nothing needs reading).
  [[nodiscard]] static Result<Process> start(const Command& cmd);

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

  // Sends `sig` to the whole process group.
  void signal_group(int sig) const;
  // Non-blocking: the exit status once it has ended (see Outcome's exit_code/signal).
  [[nodiscard]] std::optional<int> poll();
  // Blocks until it ends; gives the wait status.
  int wait();
  // SIGTERM to the group, then SIGKILL after `grace`, then reaps it.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));
  [[nodiscard]] bool running() const { return pid_ > 0 && !reaped_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Where starting a child went wrong: the step and the errno it gave.
struct SpawnFailure {
  enum Step { Pipe, Fork, Exec } step;
  int err;
};

// Forks a child that runs `in_child` (only calls that are safe between fork and exec), changes to
// `dir` when one is given and executes `prog` with `argv` and `env` ("NAME=value"; none: ours).
// Returns the pid once the program runs; a child that did not get that far is reaped and its
// failure given. The caller's descriptors should be close-on-exec: only what `in_child` copies
// reaches the program.
[[nodiscard]] std::expected<pid_t, SpawnFailure> spawn(
    const std::string& prog, const std::vector<std::string>& argv,
    const std::optional<std::vector<std::string>>& env, const std::string& dir,
    const std::function<void()>& in_child);

// Looks `name` up on PATH (names with a '/' are taken as they are). Empty when not found.
[[nodiscard]] std::string look_path(const std::string& name);

}  // namespace corvella_agent::common
