// A hosted model's task: the model file, then one model runtime process kept running on a loopback
// port, with health checks and restarts; pausing and resuming; inference to a ready runtime.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <set>
#include <sstream>

#include "agent/common/process.h"
#include "agent/common/text.h"
#include "agent/modelhost/item.h"
#include "agent/models/http.h"

namespace corvella_agent::modelhost {
namespace {

using Clock = std::chrono::steady_clock;

// The last `max` bytes of what the runtime wrote on its standard output and error together.
class Tail {
 public:
  void write(const char* p, size_t n) {
    std::lock_guard lock(mu_);
    buf_.append(p, n);
    if (buf_.size() > kMax) buf_.erase(0, buf_.size() - kMax);
  }
  std::string last() {
    std::lock_guard lock(mu_);
    std::string_view all = common::trim(buf_);
    size_t nl = all.rfind('\n');
    return std::string(common::trim(nl == std::string_view::npos ? all : all.substr(nl + 1)));
  }

 private:
  static constexpr size_t kMax = 2000;
  std::mutex mu_;
  std::string buf_;
};

std::optional<int> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  std::optional<int> port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// The inodes of the TCP sockets listening on `port` (IPv4 and IPv6), from the kernel's tables.
std::set<std::string> listeners_on(int port) {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, st, queues, timer, retr, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      size_t colon = local.rfind(':');
      if (st != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) out.insert(inode);
    }
  }
  return out;
}

// Whether a process of the group `group` holds a socket listening on `port`. A port picked as free
// may be taken by another program before the runtime binds it; that program's answers are not the
// runtime's.
bool group_listens_on(pid_t group, int port) {
  const auto inodes = listeners_on(port);
  if (inodes.empty()) return false;
  DIR* procs = ::opendir("/proc");
  if (!procs) return false;
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(procs);
    if (!e) break;
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::ifstream stat_file(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 1));
    std::string state;
    long parent = 0, pgrp = 0;
    if (!(rest >> state >> parent >> pgrp) || pgrp != group) continue;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[128];
      ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      std::string link(target, static_cast<size_t>(n));
      if (link.starts_with("socket:[") && link.ends_with("]") && inodes.contains(link.substr(8, link.size() - 9))) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return found;
}

// 64 lower-case hexadecimal characters from 32 random bytes.
std::optional<std::string> new_key() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  static const char* digits = "0123456789abcdef";
  std::string key;
  for (unsigned char b : raw) {
    key += digits[b >> 4];
    key += digits[b & 15];
  }
  return key;
}

// Written in place, mode 0600, never through a planted link.
bool write_key(const std::string& path, const std::string& key) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::string text = key + "\n";
  bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

// One runtime process, its output and its end. The watcher thread reads the output and reaps the
// process; `kill` may come from any thread.
struct Runtime {
  std::mutex mu;
  common::Process proc;
  Tail tail;
  std::shared_ptr<common::Context> on_exit;  // cancelled when the process has ended

  void kill() {
    std::lock_guard lock(mu);
    proc.signal_group(SIGKILL);
  }

  // Sleeps until the runtime writes or ends: the process's end is seen through a pidfd. Where the
  // kernel gives none, the end is looked for every 20 ms instead.
  void watch(std::chrono::milliseconds output_grace) {
    int fds[2] = {proc.stdout_fd(), proc.stderr_fd()};
    bool open[2] = {fds[0] >= 0, fds[1] >= 0};
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, proc.pid(), 0));
    std::optional<Clock::time_point> ended;
    char buf[8192];
    while (true) {
      if (!ended) {
        std::lock_guard lock(mu);
        if (proc.poll()) ended = Clock::now();
      }
      int timeout = pidfd >= 0 ? -1 : 20;
      if (ended) {
        auto left = output_grace - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *ended);
        if ((!open[0] && !open[1]) || left <= std::chrono::milliseconds::zero()) break;
        timeout = static_cast<int>(left.count());
      }
      pollfd pfds[3];
      int map[3];
      nfds_t n = 0;
      for (int k = 0; k < 2; ++k) {
        if (open[k]) {
          pfds[n] = {fds[k], POLLIN, 0};
          map[n++] = k;
        }
      }
      if (!ended && pidfd >= 0) {
        pfds[n] = {pidfd, POLLIN, 0};
        map[n++] = -1;
      }
      int r = ::poll(pfds, n, timeout);
      for (nfds_t i = 0; r > 0 && i < n; ++i) {
        if (map[i] < 0 || !(pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[map[i]], buf, sizeof buf);
        if (got > 0) tail.write(buf, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR) open[map[i]] = false;
      }
    }
    if (pidfd >= 0) ::close(pidfd);
    on_exit->cancel();
  }
};

}  // namespace

void Host::run(const common::ContextPtr& ctx, const ItemPtr& item) {
  Spec spec;
  bool verified;
  {
    std::lock_guard lock(mu_);
    spec = item->spec;
    verified = item->verified;
  }
  struct stat st{};
  const std::string file = model_file(spec.name);
  bool in_place = verified && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == spec.size_bytes;
  if (!in_place) {
    {
      std::lock_guard lock(mu_);
      item->verified = false;
    }
    auto fetched = fetch(ctx, item);
    if (!fetched) {
      if (ctx->done()) return;
      log("model " + spec.name + ": " + fetched.error().text);
      set(item, "failed", fetched.error().text);
      return;
    }
    std::lock_guard lock(mu_);
    item->verified = true;
    if (!item->removed) save();
  }
  serve(ctx, item);
}

void Host::serve(const common::ContextPtr& ctx, const ItemPtr& item) {
  const Timing& t = config_.timing;
  const Spec spec = item->spec;  // fixed for the item's life
  auto key = new_key();
  if (!key) return set(item, "failed", "a key for the model could not be made");
  const std::string key_path = key_file(spec.name);
  if (!write_key(key_path, *key)) return set(item, "failed", "a key for the model could not be written");

  int quick_stops = 0;
  while (!ctx->done()) {
    auto port = free_port();
    if (!port) return set(item, "failed", "no port is free on this machine for the model");
    {
      std::lock_guard lock(mu_);
      item->port = *port;
    }
    set(item, "starting", "");

    common::Command cmd;
    cmd.argv = {config_.runtime, "-m", model_file(spec.name), "--host", "127.0.0.1", "--port", std::to_string(*port),
                "--alias", spec.name, "-c", std::to_string(spec.context_tokens), "--api-key-file", key_path};
    cmd.argv.insert(cmd.argv.end(), config_.runtime_args.begin(), config_.runtime_args.end());
    cmd.capture_stdout = true;
    cmd.capture_stderr = true;
    auto started = common::Process::start(cmd);
    if (!started) return set(item, "failed", "the model runtime could not be started");

    auto rt = std::make_shared<Runtime>();
    rt->proc = std::move(*started);
    rt->on_exit = common::Context::with_cancel(common::Context::background());
    const auto began = Clock::now();
    // Bound to the task: when the task's context ends, the process is killed.
    uint64_t hook = ctx->on_cancel([rt] { rt->kill(); });
    auto watcher_done = std::make_shared<Latch>();
    spawn([rt, watcher_done, grace = t.output_grace] {
      rt->watch(grace);
      watcher_done->open();
    });

    // Health: GET /health without a key until it answers 200, the process ends, the time runs out
    // or the task is stopped.
    bool healthy = false;
    {
      auto limit = common::Context::with_timeout(ctx, t.start_wait);
      uint64_t exit_hook = rt->on_exit->on_cancel([limit] { limit->cancel(); });
      while (!limit->done()) {
        models::http::Request req;
        req.url = "http://127.0.0.1:" + std::to_string(*port) + "/health";
        req.timeout = t.health_timeout;
        models::http::Handlers h;
        h.on_head = [&](const models::http::Head& head) {
          healthy = head.status == 200;
          return false;  // the body is not read
        };
        (void)models::http::perform(req, limit, h);
        // Only the runtime's own answer counts: another program may hold the port meanwhile.
        if (healthy && !group_listens_on(rt->proc.pid(), *port)) healthy = false;
        if (healthy || limit->wait_for(t.health_every)) break;
      }
      rt->on_exit->remove_callback(exit_hook);
      healthy = healthy && !rt->on_exit->done() && !ctx->done();
    }
    if (healthy) {
      log("model " + spec.name + " is answering on this machine");
      set(item, "ready", "");
    } else if (!ctx->done() && !rt->on_exit->done()) {
      rt->kill();
    }
    watcher_done->wait();
    ctx->remove_callback(hook);
    {
      std::lock_guard lock(rt->mu);
      rt->proc.wait();
    }
    if (ctx->done()) return;  // whoever stopped the task sets the state

    log("model " + spec.name + ": the runtime stopped; its last words: " + rt->tail.last());
    quick_stops = (Clock::now() - began <= t.quick_run) ? quick_stops + 1 : 1;
    if (quick_stops >= 3)
      return set(item, "failed", "the model runtime keeps stopping; the agent's log on the machine says why");
    set(item, "starting", "the model runtime stopped and is being started again");
    if (ctx->wait_for(quick_stops * t.restart_step)) return;
  }
}

void Host::pause() {
  std::vector<ItemPtr> stopped;
  // The tasks stopped here, taken under the lock: a resume meanwhile gives the items new tasks,
  // which this pause must not wait for.
  std::vector<std::shared_ptr<Latch>> ends;
  {
    std::lock_guard lock(mu_);
    if (paused_) return;
    paused_ = true;
    for (const auto& name : order_) {
      auto& item = items_.at(name);
      item->cancel();
      stopped.push_back(item);
      ends.push_back(item->finished);
    }
  }
  for (const auto& end : ends) {
    if (end) end->wait();
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& item : stopped) {
      auto it = items_.find(item->spec.name);
      if (!paused_ || it == items_.end() || it->second != item) continue;
      item->state = "starting";
      item->detail = "paused on this machine by its owner";
      item->cancel = [] {};
    }
  }
  changes_.signal();
}

void Host::resume() {
  {
    std::lock_guard lock(mu_);
    if (!paused_) return;
    paused_ = false;
    if (started_) {
      for (const auto& name : order_) launch(items_.at(name));
    }
  }
  changes_.signal();
}

std::optional<models::Answer> Host::chat_stream(const common::ContextPtr& ctx, const std::string& name,
                                                std::string_view body, const models::Sender* send) {
  int port = 0;
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(name);
    if (it == items_.end()) return std::nullopt;
    if (it->second->state != "ready") return models::problem(503, "this model is not ready on the machine yet");
    port = it->second->port;
  }
  auto one = models::Set::of("hosted",
                             {{.name = name, .url = "http://127.0.0.1:" + std::to_string(port), .api_key_file = key_file(name)}},
                             config_.proxy);
  if (!one) return models::problem(502, "this model's key could not be read on the machine");
  return send ? one->chat_stream(ctx, name, body, *send) : one->chat(ctx, name, body);
}

}  // namespace corvella_agent::modelhost
