// Child processes of the desktop program: started with posix_spawn from a program path (a name
// without '/' through the search path), standard input from the null device, a few environment
// pairs set over the inherited environment, standard output and error to the null device, an open
// file, or captured. Only the three standard streams reach the child.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace corvella_desktop::agent {

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

enum class Stream { null, capture };

struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;        // after the program name
  EnvironmentPairs environment;         // set over inherited values of the same name, in order
  Stream out = Stream::null;
  Stream err = Stream::null;
  int err_file = -1;                    // when >= 0: standard error goes to this descriptor
  // run_to_end only: kill the child (SIGKILL) when it runs longer; zero means no limit.
  std::chrono::milliseconds limit{0};
};

// A started child that this program still has to reap. Moving hands the duty on.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Reaps the child when it has already ended; a running child is left alone.
  ~Child();

  // Starts `command` (captured streams are not supported here: they go to the null device).
  // Fails with the system's error text ("No such file or directory", "Permission denied").
  [[nodiscard]] static std::expected<Child, std::string> start(const ProcessCommand& command);

  pid_t pid() const { return pid_; }
  // Asks without waiting: true once the child has ended (it is then reaped); false while it runs.
  // An error when the question itself failed.
  [[nodiscard]] std::expected<bool, int> try_wait();
  // Sends `sig`; failures are ignored.
  void signal(int sig) const;
  // Waits for the end; failures are ignored.
  void wait();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// How a child run to its end ended, with what it wrote on its captured streams.
struct Finished {
  bool exited = false;  // ended normally (then `code` is its exit status)
  int code = -1;
  int signal = 0;       // the signal that ended it, if any
  bool timed_out = false;  // killed at the command's limit
  std::string out;
  std::string err;
  bool succeeded() const { return exited && code == 0; }
};

// Starts `command`, reads its captured streams and waits for its end on the calling thread.
// Fails only when the child cannot be started, with the system's error text.
[[nodiscard]] std::expected<Finished, std::string> run_to_end(const ProcessCommand& command);

}  // namespace corvella_desktop::agent
