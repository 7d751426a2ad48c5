#include "agent/access/pty.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace corvella_agent::access {

using common::fail;

namespace {
std::string sys_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
}  // namespace

PTY::PTY(PTY&& other) noexcept : master_(other.master_), slave_(std::move(other.slave_)) {
  other.master_ = -1;
}

PTY& PTY::operator=(PTY&& other) noexcept {
  if (this != &other) {
    (void)close();
    master_ = other.master_;
    slave_ = std::move(other.slave_);
    other.master_ = -1;
  }
  return *this;
}

PTY::~PTY() { (void)close(); }

common::Status ioctl(int fd, unsigned long request, void* argument) {
  if (::ioctl(fd, request, argument) != 0) return fail(std::strerror(errno));
  return {};
}

common::Result<PTY> PTY::open() {
  PTY p;
  p.master_ = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.master_ < 0) return fail(sys_error("open /dev/ptmx"));
  int unlock = 0;
  if (auto st = access::ioctl(p.master_, TIOCSPTLCK, &unlock); !st) return std::unexpected(st.error());
  unsigned int n = 0;
  if (auto st = access::ioctl(p.master_, TIOCGPTN, &n); !st) return std::unexpected(st.error());
  p.slave_ = "/dev/pts/" + std::to_string(n);
  return p;
}

common::Result<PtyChild> PTY::start(const common::Command& cmd) {
  if (cmd.argv.empty()) return fail("no program to start");
  std::string prog = common::look_path(cmd.argv[0]);
  if (prog.empty()) return fail(cmd.argv[0] + ": executable file not found in $PATH");
  int slave = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail(sys_error(("open " + slave_).c_str()));
  auto started = common::spawn(prog, cmd.argv, cmd.env, cmd.dir, [&] {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
    ::setsid();
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::ioctl(0, TIOCSCTTY, 0);
  });
  ::close(slave);
  if (!started) {
    const auto& f = started.error();
    if (f.step == common::SpawnFailure::Exec) return fail(cmd.argv[0] + ": " + std::strerror(f.err));
    errno = f.err;
    return fail(sys_error(f.step == common::SpawnFailure::Pipe ? "pipe" : "fork"));
  }
  return PtyChild{*started};
}

common::Status PTY::resize(int columns, int rows) {
  if (columns < 1 || columns > 1000 || rows < 1 || rows > 1000)
    return fail("a terminal is 1 to 1000 columns and rows");
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  return access::ioctl(master_, TIOCSWINSZ, &ws);
}

common::Status PTY::close() {
  if (master_ < 0) return {};
  int fd = master_;
  master_ = -1;
  if (::close(fd) != 0) return fail(std::strerror(errno));
  return {};
}

common::Status kill_group(pid_t pid) {
  if (pid <= 0) return fail("no process");
  if (::kill(-pid, SIGKILL) == 0) return {};
  if (::kill(pid, SIGKILL) != 0) return fail(std::strerror(errno));
  return {};
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace corvella_agent::access
