#include <atomic>
#include <memory>
#include <optional>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "agent/common/process.h"
#include "agent/guard/box.h"
#include "agent/report/report.h"

namespace corvella_agent::guard {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

common::Result<ProcessEnd> RunProcess(const ProcessCommand& cmd, const Stdio& io, std::chrono::milliseconds wait_delay) {
  if (cmd.argv.empty()) return common::fail("no program to run");
  std::string prog = common::look_path(cmd.argv[0]);
  if (prog.empty()) return common::fail("exec: \"" + cmd.argv[0] + "\": executable file not found in $PATH");

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((io.out < 0 && ::pipe2(out_pipe, O_CLOEXEC) != 0) || (io.err < 0 && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    std::string msg = cmd.argv[0] + ": " + std::strerror(errno);
    close_all();
    return common::fail(msg);
  }
  auto started = common::spawn(prog, cmd.argv, cmd.env, cmd.dir, [&] {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(io.in >= 0 ? io.in : devnull, 0);
    ::dup2(io.out >= 0 ? io.out : out_pipe[1], 1);
    ::dup2(io.err >= 0 ? io.err : err_pipe[1], 2);
  });
  if (!started) {
    close_all();
    return common::fail(cmd.argv[0] + ": " + std::strerror(started.error().err));
  }
  pid_t pid = *started;
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);

  using SClock = std::chrono::steady_clock;
  ProcessEnd end;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  const Sink* sinks[2] = {&io.out_sink, &io.err_sink};
  bool exited = false, killed = false, hook_started = false;
  // The hook runs on a thread of its own so that output keeps draining meanwhile.
  auto hook_done = std::make_shared<std::atomic<bool>>(false);
  std::optional<SClock::time_point> exit_drain, ctx_limit;
  int status = 0;
  char buf[65536];

  while (true) {
    if (!exited) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        exit_drain = SClock::now() + wait_delay;
      }
    }
    if (!exited && !hook_started && cmd.ctx && cmd.ctx->done()) {
      hook_started = true;
      end.ContextEnded = true;
      ctx_limit = SClock::now() + wait_delay;
      if (cmd.stop_hook) {
        std::thread([hook = cmd.stop_hook, hook_done] {
          // A stop that fails leaves the kill after the grace period to end the program.
          report::Contain("job", hook);
          *hook_done = true;
        }).detach();
      } else {
        *hook_done = true;
      }
    }
    if (!exited && !killed && ((hook_started && *hook_done) || (ctx_limit && SClock::now() >= *ctx_limit))) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    bool open = fds[0] >= 0 || fds[1] >= 0;
    if (exited && (!open || SClock::now() >= *exit_drain)) break;
    if (!open) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd pfds[2];
    int map[2];
    nfds_t n = 0;
    for (int k = 0; k < 2; ++k)
      if (fds[k] >= 0) {
        pfds[n] = {fds[k], POLLIN, 0};
        map[n++] = k;
      }
    int r = ::poll(pfds, n, 50);
    if (r < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n && r > 0; ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int k = map[i];
      ssize_t m = ::read(fds[k], buf, sizeof buf);
      if (m < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (m <= 0) {
        close_fd(fds[k]);
        continue;
      }
      if (*sinks[k]) (*sinks[k])(std::string_view(buf, static_cast<size_t>(m)));
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  if (!exited) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // Whatever the process left behind in its group goes with it.
  ::kill(-pid, SIGKILL);
  // The stop hook (bounded by its own time limit) has removed the unit or container before we
  // report the end.
  if (hook_started)
    while (!*hook_done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (WIFEXITED(status)) end.ExitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) end.Signal = WTERMSIG(status);
  return end;
}

}  // namespace corvella_agent::guard
