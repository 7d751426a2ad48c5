#include "desktop/src/agent/process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvella_desktop::agent {
namespace {

std::vector<std::string> environment_of(const EnvironmentPairs& pairs) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : pairs)
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : pairs) env.push_back(name + "=" + value);
  return env;
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // read ends of the captured streams
  int err = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::expected<Spawned, std::string> spawn(const ProcessCommand& command, bool capture) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto drop_pipes = [&] {
    for (int* p : {out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (capture && command.out == Stream::capture && ::pipe2(out_pipe, O_CLOEXEC) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  if (capture && command.err == Stream::capture && command.err_file < 0 && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    drop_pipes();
    return std::unexpected(std::string(std::strerror(e)));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_pipe[1] >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (command.err_file >= 0)
    posix_spawn_file_actions_adddup2(&actions, command.err_file, 2);
  else if (err_pipe[1] >= 0)
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with no blocked signals and the default handling of the signals that stop
  // it, whatever this program's threads do with them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text;
  argv_text.push_back(command.program);
  for (const auto& a : command.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = environment_of(command.environment);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    drop_pipes();
    return std::unexpected(std::string(std::strerror(rc)));
  }
  return Spawned{pid, out_pipe[0], err_pipe[0]};
}

}  // namespace

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) pid_ = std::exchange(other.pid_, -1);
  return *this;
}

Child::~Child() {
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, WNOHANG);
  }
}

std::expected<Child, std::string> Child::start(const ProcessCommand& command) {
  auto spawned = spawn(command, false);
  if (!spawned) return std::unexpected(spawned.error());
  return Child(spawned->pid);
}

std::expected<bool, int> Child::try_wait() {
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return false;
  if (r < 0) return std::unexpected(errno);
  pid_ = -1;
  return true;
}

void Child::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Child::wait() {
  if (pid_ <= 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::expected<Finished, std::string> run_to_end(const ProcessCommand& command) {
  auto spawned = spawn(command, true);
  if (!spawned) return std::unexpected(spawned.error());
  Finished done;
  int fds[2] = {spawned->out, spawned->err};
  std::string* sinks[2] = {&done.out, &done.err};
  const auto deadline = std::chrono::steady_clock::now() + command.limit;
  while (fds[0] >= 0 || fds[1] >= 0) {
    int wait_ms = -1;
    if (command.limit.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        // Past the limit: the child goes, and whatever still holds its streams is not waited for.
        ::kill(spawned->pid, SIGKILL);
        done.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    pollfd p[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    if (::poll(p, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[which[k]]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(fds[which[k]]);
      }
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  int status = 0;
  while (::waitpid(spawned->pid, &status, 0) < 0) {
    if (errno != EINTR) return done;
  }
  if (WIFEXITED(status)) {
    done.exited = true;
    done.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    done.signal = WTERMSIG(status);
  }
  return done;
}

}  // namespace corvella_desktop::agent
