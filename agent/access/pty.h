// Pseudo-terminals for terminal sessions: the agent holds the primary side and starts the shell on
// the secondary side as that shell's controlling terminal.
#pragma once

#include <string>
#include <sys/types.h>

#include "agent/common/error.h"
#include "agent/common/process.h"

namespace corvella_agent::access {

// A program started on a terminal, in a session (and process group) of its own.
struct PtyChild {
  pid_t pid = -1;
};

class PTY {
 public:
  PTY() = default;
  PTY(const PTY&) = delete;
  PTY& operator=(const PTY&) = delete;
  PTY(PTY&& other) noexcept;
  PTY& operator=(PTY&& other) noexcept;
  ~PTY();

  // Opens /dev/ptmx (read-write, not as controlling terminal, closed on exec) and unlocks the
  // secondary side.
  [[nodiscard]] static common::Result<PTY> open();

  // Starts `cmd` (argv, env, dir) with the secondary side as its standard streams and controlling
  // terminal, in a new session. The agent's copy of the secondary side is closed afterwards.
  [[nodiscard]] common::Result<PtyChild> start(const common::Command& cmd);

  // 1 to 1000 columns and rows, else "a terminal is 1 to 1000 columns and rows".
  [[nodiscard]] common::Status resize(int columns, int rows);

  // Closes the primary side (a second call does nothing).
  common::Status close();

  int master() const { return master_; }
  const std::string& slave() const { return slave_; }

 private:
  int master_ = -1;
  std::string slave_;
};

// The device-control call on an open file; a failure gives the system's error.
[[nodiscard]] common::Status ioctl(int fd, unsigned long request, void* argument);

// SIGKILL to the child's whole process group; when that fails, to the child itself.
common::Status kill_group(pid_t pid);

// Waits for a child and gives its exit code: the exit status, or -1 when a signal ended it or no
// status can be had.
int wait_exit_code(pid_t pid);

}  // namespace corvella_agent::access
