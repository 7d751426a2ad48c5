#include "agent/common/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace corvella_agent::common {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string look_path(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st{};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return full;
    start = end + 1;
  }
  return {};
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (running()) stop(std::chrono::milliseconds(0));
    close_fd(out_fd_);
    close_fd(err_fd_);
    pid_ = o.pid_;
    out_fd_ = o.out_fd_;
    err_fd_ = o.err_fd_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    o.pid_ = -1;
    o.out_fd_ = o.err_fd_ = -1;
    o.reaped_ = false;
  }
  return *this;
}

Process::~Process() {
  if (running()) stop(std::chrono::milliseconds(0));
  close_fd(out_fd_);
  close_fd(err_fd_);
}

std::expected<pid_t, SpawnFailure> spawn(const std::string& prog,
                                         const std::vector<std::string>& args,
                                         const std::optional<std::vector<std::string>>& env,
                                         const std::string& dir,
                                         const std::function<void()>& in_child) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // The child writes its errno here when it cannot run the program; exec closes it otherwise.
  int exec_pipe[2] = {-1, -1};
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return std::unexpected(SpawnFailure{SpawnFailure::Pipe, errno});
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_fd(exec_pipe[0]);
    close_fd(exec_pipe[1]);
    return std::unexpected(SpawnFailure{SpawnFailure::Fork, e});
  }
  if (pid == 0) {
    if (in_child) in_child();
    if (dir.empty() || ::chdir(dir.c_str()) == 0)
      ::execve(prog.c_str(), argv.data(), env ? envp.data() : environ);
    int e = errno;
    (void)!::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  close_fd(exec_pipe[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(exec_pipe[0]);
  if (got == sizeof child_errno) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(SpawnFailure{SpawnFailure::Exec, child_errno});
  }
  return pid;
}

Result<Process> Process::start(const Command& cmd) {
  if (cmd.argv.empty()) return fail("no program to start");
  std::string prog = look_path(cmd.argv[0]);
  if (prog.empty()) return fail(cmd.argv[0] + ": executable file not found in $PATH");

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {out_pipe, err_pipe, in_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((cmd.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (cmd.capture_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      (!cmd.input.empty() && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    std::string msg = cmd.argv[0] + ": " + std::strerror(errno);
    cleanup();
    return fail(msg);
  }

  // The child is in its group before the program runs, so the group exists before anyone
  // signals it.
  auto started = spawn(prog, cmd.argv, cmd.env, cmd.dir, [&] {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Close-on-exec: only the copies made below reach the program.
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (!cmd.input.empty()) ::dup2(in_pipe[0], 0);
    else if (!cmd.inherit_stdin) ::dup2(devnull, 0);
    ::dup2(cmd.capture_stdout ? out_pipe[1] : devnull, 1);
    if (cmd.capture_stderr) ::dup2(err_pipe[1], 2);
  });
  if (!started) {
    cleanup();
    return fail(cmd.argv[0] + ": " + std::strerror(started.error().err));
  }
  pid_t pid = *started;
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(in_pipe[0]);
  if (in_pipe[1] >= 0) {
    // Feed the input from a thread of its own so a child that does not read cannot stall us.
    std::thread([fd = in_pipe[1], data = cmd.input]() mutable {
      const char* p = data.data();
      size_t left = data.size();
      ::signal(SIGPIPE, SIG_IGN);
      while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
      }
      ::close(fd);
    }).detach();
    in_pipe[1] = -1;
  }
  Process proc;
  proc.pid_ = pid;
  proc.out_fd_ = out_pipe[0];
  proc.err_fd_ = err_pipe[0];
  return proc;
}

void Process::signal_group(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

std::optional<int> Process::poll() {
  if (pid_ <= 0) return std::nullopt;
  if (reaped_) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return st;
  }
  return std::nullopt;
}

int Process::wait() {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = st;
  return st;
}

void Process::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  if (grace.count() > 0) {
    signal_group(SIGTERM);
    auto until = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < until) {
      if (poll()) {
        ::kill(-pid_, SIGKILL);  // stragglers of the group
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ::kill(-pid_, SIGKILL);
  wait();
}

Result<Outcome> run(const Command& cmd, const ContextPtr& ctx, std::chrono::milliseconds limit) {
  auto started = Process::start(cmd);
  if (!started) return std::unexpected(started.error());
  Process proc = std::move(*started);
  Outcome outcome;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int fds[2] = {proc.stdout_fd(), proc.stderr_fd()};
  std::string* bufs[2] = {&outcome.out, &outcome.err};
  bool open[2] = {fds[0] >= 0, fds[1] >= 0};
  char buf[65536];
  bool killed = false;
  while (true) {
    if (!killed) {
      if (ctx && ctx->done()) {
        outcome.cancelled = true;
        proc.signal_group(SIGKILL);
        killed = true;
      } else if (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
        outcome.timed_out = true;
        proc.signal_group(SIGKILL);
        killed = true;
      }
    }
    if (!open[0] && !open[1]) {
      if (proc.poll()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd pfds[2];
    int n = 0;
    int map[2];
    for (int k = 0; k < 2; ++k) {
      if (open[k]) {
        pfds[n] = {fds[k], POLLIN, 0};
        map[n++] = k;
      }
    }
    int r = ::poll(pfds, static_cast<nfds_t>(n), 50);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n && r > 0; ++i) {
      if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int k = map[i];
      ssize_t got = ::read(fds[k], buf, sizeof buf);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        open[k] = false;
        continue;
      }
      size_t room = cmd.output_limit > bufs[k]->size() ? cmd.output_limit - bufs[k]->size() : 0;
      bufs[k]->append(buf, std::min(room, static_cast<size_t>(got)));
    }
  }
  int st = proc.wait();
  if (WIFEXITED(st)) outcome.exit_code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) outcome.signal = WTERMSIG(st);
  // Whatever else the group left running goes with it.
  ::kill(-proc.pid(), SIGKILL);
  return outcome;
}

}  // namespace corvella_agent::common
