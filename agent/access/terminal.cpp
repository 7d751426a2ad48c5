// Terminal sessions: a shell on a pseudo-terminal in the session's box, its output streamed to the
// relay, the customer's keystrokes and window size fed back.
#include <cerrno>
#include <fcntl.h>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/access/place.h"
#include "agent/access/pty.h"
#include "agent/access/runner.h"
#include "agent/access/socket.h"
#include "agent/common/files.h"
#include "agent/report/report.h"

namespace corvella_agent::access {

using common::Error;
using common::fail;
using common::Status;
using json = nlohmann::json;

namespace {

constexpr size_t kOutputChunk = 32768;
constexpr const char* kContainerShell = "command -v bash >/dev/null 2>&1 && exec bash; exec sh";

// What the session's own task waits for: the shell's exit code, the end of the input task.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> exit_code;
  bool input_gone = false;
  bool stopped = false;
};

// The shell process: reaped by exactly one thread; killed only while it has not been reaped.
struct Shell {
  pid_t pid = -1;
  std::mutex mu;
  bool reaped = false;

  int wait_exit() {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    std::lock_guard lock(mu);
    reaped = true;
    return wait_exit_code(pid);
  }
  void kill() {
    std::lock_guard lock(mu);
    if (!reaped) (void)kill_group(pid);
  }
  bool done() {
    std::lock_guard lock(mu);
    return reaped;
  }
};

// The shell's output to the relay until the terminal closes or `wake_fd` is written; a failed
// send ends the context.
void pump_output(Socket& socket, common::Context& ctx, int master, int wake_fd) {
  std::string buf(kOutputChunk, '\0');
  for (;;) {
    pollfd fds[2] = {{master, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) break;
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!socket.sendBytes(buf.substr(0, static_cast<size_t>(n)))) ctx.cancel();
  }
}

}  // namespace

// The session's commands for the shell, in the open and in the box.
static std::vector<std::string> shell_argv(const std::string& tier) {
  if (tier == "container") return {"/bin/sh", "-c", kContainerShell};
  return {common::exists("/bin/bash") ? "/bin/bash" : "/bin/sh"};
}

Status Runner::terminal(const common::ContextPtr& session_ctx, Socket& socket, const guard::Order& order) {
  auto ctx = common::Context::with_cancel(session_ctx);
  auto placed = place(ctx, order, true);
  if (!placed) {
    ctx->cancel();
    return std::unexpected(socket.fail(placed.error()));
  }
  std::unique_ptr<Place> p = std::move(*placed);

  BoxedCommand shell;
  if (p->open) {
    shell.command.argv = {"/bin/sh"};
    shell.command.dir = p->box.Work;
    shell.command.env = std::vector<std::string>{
        "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + p->box.Work, "TERM=xterm-256color",
        "CORVELLA_LEASE=" + order.LeaseID, "CORVELLA_SESSION=" + order.SessionID};
  } else {
    shell = isolation->command(p->box, shell_argv(p->box.Tier));
  }

  auto pty = PTY::open();
  if (!pty) {
    ctx->cancel();
    return std::unexpected(socket.fail(Error("this machine could not open a terminal")));
  }
  auto child = pty->start(shell.command);
  if (!child) {
    ctx->cancel();
    return std::unexpected(socket.fail(Error("the shell could not be started")));
  }

  auto sh = std::make_shared<Shell>();
  sh->pid = child->pid;
  auto events = std::make_shared<Events>();

  // The stop: in the open the whole process group is killed at once; in the box the box is stopped
  // first and the local process killed after the grace period.
  bool open = p->open;
  auto box_stop = shell.stop;
  auto grace = timing.shell_grace;
  std::thread stopper([ctx, sh, open, box_stop, grace] {
    ctx->wait();
    if (sh->done()) return;
    if (!open && box_stop) {
      // A box that fails to stop is killed all the same.
      report::Contain("session", box_stop);
      auto until = std::chrono::steady_clock::now() + grace;
      while (!sh->done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sh->kill();
  });

  (void)pty->resize(80, 24);

  if (auto st = socket.send(json{{"ready", true}}); !st) {
    ctx->cancel();
    (void)sh->wait_exit();  // the stopper ends the shell; a box that stops at once is not waited on
    stopper.join();
    (void)pty->close();
    p->release();
    return st;
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ctx->cancel();
    (void)sh->wait_exit();
    stopper.join();
    return fail("this machine could not open a terminal");
  }

  int master = pty->master();
  std::thread output([&socket, ctx, sh, events, master, wake_fd = wake[0]] {
    // A fault ends the session as the shell's end does; its exit code is still waited for.
    if (!report::Contain("session", [&] { pump_output(socket, *ctx, master, wake_fd); })) ctx->cancel();
    int code = sh->wait_exit();
    std::lock_guard lock(events->mu);
    events->exit_code = code;
    events->cv.notify_all();
  });

  std::thread input([&socket, ctx, events, master, &pty] {
    // A fault ends the input as the relay's end does.
    report::Contain("session", [&] {
      for (;;) {
        auto m = socket.read(ctx);
        if (!m) break;
        if (m->binary) {
          const char* d = m->data.data();
          size_t left = m->data.size();
          bool ok = true;
          while (left > 0) {
            ssize_t w = ::write(master, d, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
              ok = false;
              break;
            }
            d += w;
            left -= static_cast<size_t>(w);
          }
          if (!ok) break;
          continue;
        }
        try {
          auto v = json::parse(m->data);
          if (v.is_object() && v.contains("resize")) {
            auto& r = v["resize"];
            if (r.is_array() && r.size() == 2 && r[0].is_number_integer() && r[1].is_number_integer()) {
              auto cols = r[0].get<int64_t>(), rows = r[1].get<int64_t>();
              if (cols >= 1 && cols <= 1000 && rows >= 1 && rows <= 1000)
                (void)pty->resize(static_cast<int>(cols), static_cast<int>(rows));
            }
          }
        } catch (const json::exception&) {
        }
      }
    });
    std::lock_guard lock(events->mu);
    events->input_gone = true;
    events->cv.notify_all();
  });

  // Only the session's own end (time up, ended, agent stopping) counts as "stopped"; the inner
  // context also ends when the relay cannot be written, which shows as the relay being gone.
  auto hook = session_ctx->on_cancel([events] {
    std::lock_guard lock(events->mu);
    events->stopped = true;
    events->cv.notify_all();
  });

  auto finish = [&](std::optional<std::chrono::milliseconds> exit_wait) {
    ctx->cancel();
    char one = 1;
    (void)!::write(wake[1], &one, 1);
    if (exit_wait) {
      std::unique_lock lock(events->mu);
      events->cv.wait_for(lock, *exit_wait, [&] { return events->exit_code.has_value(); });
    }
    session_ctx->remove_callback(hook);
    input.join();
    stopper.join();
    output.join();
    ::close(wake[0]);
    ::close(wake[1]);
    (void)pty->close();
    p->release();
  };

  std::unique_lock lock(events->mu);
  // The session's deadline is noticed here: nobody else waits on the session's own context.
  auto deadline = session_ctx->deadline();
  for (;;) {
    if (events->exit_code || events->input_gone || events->stopped) break;
    if (deadline) events->cv.wait_until(lock, *deadline);
    else events->cv.wait(lock);
    lock.unlock();
    bool done = session_ctx->done();
    lock.lock();
    if (done) events->stopped = true;
  }
  // When several things happened at once, the cause wins over its consequence: an end of the
  // session or a lost relay also ends the shell.
  if (!events->stopped && !events->input_gone) {
    int code = *events->exit_code;
    lock.unlock();
    (void)socket.send(json{{"exit", code}});
    finish(std::nullopt);
    return {};
  }
  Error why(events->stopped ? "the session's time is up or it was ended" : "the relay closed the session");
  lock.unlock();
  finish(timing.shell_exit_wait);
  return std::unexpected(why);
}

}  // namespace corvella_agent::access
