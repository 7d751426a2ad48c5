// Notebook sessions over the relay.
#include "agent/access/notebook.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/access/place.h"
#include "agent/access/relay_frame.h"
#include "agent/access/runner.h"
#include "agent/access/socket.h"
#include "agent/access/wait.h"
#include "agent/access/ws.h"
#include "agent/common/process.h"
#include "agent/report/report.h"

namespace corvella_agent::access {

using common::Error;
using common::fail;
using common::Status;
using json = nlohmann::json;

namespace {

constexpr size_t kBodyLimit = 8 << 20;
constexpr size_t kRequestSlots = 32;
constexpr size_t kStreams = 64;
constexpr size_t kStreamQueue = 256;
constexpr size_t kReadyBody = 65536;

const char* const kHopByHop[] = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                                 "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool hop_or_length(const std::string& name) {
  std::string l = lower(name);
  if (l == "content-length") return true;
  for (auto h : kHopByHop)
    if (l == h) return true;
  return false;
}

bool has_crlf(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// A header name in its canonical form ("content-type" -> "Content-Type"); names with characters
// outside a token are left as they are.
std::string canonical(const std::string& name) {
  for (unsigned char c : name)
    if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
      return name;
  std::string out = name;
  bool up = true;
  for (auto& c : out) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

using Frame = RelayFrame;

// A frame from the agent, written with its keys in the record's order: "t", "id", "body",
// "protocol", "bin" and "data" always, "status" and "headers" when they have a value.
struct OutFrame {
  std::string t;
  int64_t id = 0;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // base64
  std::string protocol;
  bool bin = false;
  std::string data;  // base64
};

nlohmann::ordered_json frame_json(const OutFrame& f) {
  nlohmann::ordered_json o;
  o["t"] = f.t;
  o["id"] = f.id;
  if (f.status != 0) o["status"] = f.status;
  if (!f.headers.empty()) {
    auto& h = o["headers"] = nlohmann::ordered_json::array();
    for (auto& [k, v] : f.headers) h.push_back({k, v});
  }
  o["body"] = f.body;
  o["protocol"] = f.protocol;
  o["bin"] = f.bin;
  o["data"] = f.data;
  return o;
}

OutFrame reply_frame(int64_t id, int status, std::vector<std::pair<std::string, std::string>> headers = {},
                     const std::string& body = "") {
  return {.t = "http", .id = id, .status = status, .headers = std::move(headers), .body = base64(body)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The relay of one notebook session

class NotebookRelay {
 public:
  NotebookRelay(common::ContextPtr ctx, Socket& socket, std::string sock, std::string base, const Timing& timing)
      : ctx_(std::move(ctx)), socket_(socket), sock_(std::move(sock)), base_(std::move(base)), timing_(timing) {}
  ~NotebookRelay() { closeAll(); }

  bool inside(const std::string& path) const { return path.starts_with(base_) && !has_crlf(path); }

  void request(const Frame& f) {
    auto body = guard::DecodeBase64(f.body);
    if (!body) return reply(f.id, 400);
    static const std::vector<std::string> methods{"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"};
    if (std::find(methods.begin(), methods.end(), f.method) == methods.end()) return reply(f.id, 400);
    if (body->size() > kBodyLimit) return reply(f.id, 413);
    if (!inside(f.path)) return reply(f.id, 404);
    size_t running = slots_.load();
    do {
      if (running >= kRequestSlots) return reply(f.id, 503);
    } while (!slots_.compare_exchange_weak(running, running + 1));
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(tasks_mu_);
    tasks_.push_back({std::thread([this, f, body = std::move(*body), done] {
                        if (!report::Contain("session", [&] { forward(f, body); })) reply(f.id, 502);
                        slots_.fetch_sub(1);
                        done->store(true);
                      }),
                      done});
  }

  void open(const Frame& f) {
    if (!inside(f.path)) {
      send({.t = "ws_close", .id = f.id});
      return;
    }
    auto s = std::make_shared<Stream>();
    s->id = f.id;
    s->ctx = common::Context::with_cancel(ctx_);
    {
      std::lock_guard lock(mu_);
      if (streams_.contains(f.id)) return;  // already open: no answer
      if (streams_.size() >= kStreams) {
        s->ctx->cancel();
        send({.t = "ws_close", .id = f.id});
        return;
      }
      streams_[f.id] = s;
    }
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(tasks_mu_);
    tasks_.push_back({std::thread([this, s, f, done] {
                        if (!report::Contain("session", [&] { run_stream(s, f); })) refuse_stream(s);
                        done->store(true);
                      }),
                      done});
  }

  void message(const Frame& f) {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(f.id);
      if (it == streams_.end()) return;
      s = it->second;
    }
    bool full = false;
    {
      std::lock_guard lock(s->mu);
      if (s->queue.size() >= kStreamQueue) full = true;
      else s->queue.push_back(f);
    }
    s->cv.notify_all();
    // A notebook side that does not keep up is closed rather than waited for; its stream task
    // then sends the one "ws_close".
    if (full) close(f.id);
  }

  void close(int64_t id) {
    std::shared_ptr<Stream> s;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(id);
      if (it == streams_.end()) return;
      s = it->second;
      streams_.erase(it);
    }
    s->ctx->cancel();
    s->cv.notify_all();
  }

  void closeAll() {
    {
      std::lock_guard lock(mu_);
      for (auto& [id, s] : streams_) {
        s->ctx->cancel();
        s->cv.notify_all();
      }
      streams_.clear();
    }
    std::vector<Task> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.join();
  }

 private:
  struct Stream {
    int64_t id = 0;
    common::ContextPtr ctx;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Frame> queue;
    bool ended = false;  // the stream's context has ended; guarded by mu
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  [[nodiscard]] common::Status send_frame(const OutFrame& f) { return socket_.send(frame_json(f)); }
  void send(const OutFrame& f) { (void)send_frame(f); }
  void reply(int64_t id, int status) { send(reply_frame(id, status)); }

  // Joins the tasks that have ended.
  void reap() {
    std::lock_guard lock(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void forward(const Frame& f, const std::string& body) {
    for (unsigned char c : f.path)
      if (c <= 0x20 || c == 0x7f) return reply(f.id, 400);
    UnixRequest req;
    req.socket = sock_;
    req.method = f.method;
    req.target = f.path;
    req.body = body;
    req.limit = timing_.notebook_request;
    req.body_limit = kBodyLimit;
    for (auto& [name, value] : f.headers) {
      if (hop_or_length(name) || has_crlf(name) || has_crlf(value)) continue;
      if (lower(name) == "host") req.host = value;
      else req.headers.emplace_back(canonical(name), value);
    }
    auto a = unix_http(req, ctx_);
    if (!a && a.error().text == "bad request") return reply(f.id, 400);
    if (!a) {
      if (a.error().text == "too large")
        return send(reply_frame(f.id, 502, {{"x-corvella-relay", "the answer was too large or broke off"}}));
      return reply(f.id, 502);
    }
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto& [k, v] : a->headers)
      if (!hop_or_length(k)) headers.emplace_back(k, v);
    send(reply_frame(f.id, a->status, headers, a->body));
  }

  void forget(const std::shared_ptr<Stream>& s) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(s->id);
    if (it != streams_.end() && it->second == s) streams_.erase(it);
  }

  // A stream that cannot go on: its "ws_close", and it is gone.
  void refuse_stream(const std::shared_ptr<Stream>& s) {
    send({.t = "ws_close", .id = s->id});
    forget(s);
    s->ctx->cancel();
  }

  void run_stream(const std::shared_ptr<Stream>& s, const Frame& f) {
    WsClient::Dial d;
    d.url = "ws://notebook" + f.path;
    d.unix_socket = sock_;
    for (auto& [name, value] : f.headers) {
      std::string l = lower(name);
      if (has_crlf(value)) continue;
      if (l == "host") d.host = value;
      else if (l == "cookie" || l == "origin" || l == "user-agent") d.headers.emplace_back(canonical(name), value);
    }
    if (d.host.empty()) d.host = "notebook";
    d.protocols = f.protocols;
    d.read_limit = kBodyLimit;
    d.timeout = timing_.notebook_stream_open;
    auto ws = WsClient::dial(d, s->ctx);
    if (!ws) return refuse_stream(s);
    if (!send_frame({.t = "ws_opened", .id = s->id, .protocol = (*ws)->protocol()})) {
      (*ws)->drop();
      forget(s);
      s->ctx->cancel();
      return;
    }
    WsClient& conn = **ws;
    // The writer learns of the stream's end from this hook rather than by asking the context
    // under the queue's lock: a context that notices its deadline there would run this hook on
    // the same thread, which then waits for the lock it holds.
    auto wake = s->ctx->on_cancel([s] {
      std::lock_guard lock(s->mu);
      s->ended = true;
      s->cv.notify_all();
    });
    std::thread writer([&] {
      if (!report::Contain("session", [&] { write_stream(*s, conn); })) s->ctx->cancel();
    });
    // A fault of the reader ends the stream as a failed read does.
    report::Contain("session", [&] {
      for (;;) {
        auto m = conn.read(s->ctx);
        if (!m) {
          send({.t = "ws_close", .id = s->id});
          break;
        }
        if (!send_frame({.t = "ws_msg", .id = s->id, .bin = m->binary, .data = base64(m->data)})) break;
      }
    });
    conn.drop();
    s->ctx->cancel();
    s->ctx->remove_callback(wake);
    s->cv.notify_all();
    writer.join();
    forget(s);
  }

  // Frames from the relay to the notebook side of one stream, in order, until the stream ends.
  void write_stream(Stream& s, WsClient& conn) {
    for (;;) {
      Frame m;
      {
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&] { return !s.queue.empty() || s.ended; });
        if (s.queue.empty()) return;
        m = std::move(s.queue.front());
        s.queue.pop_front();
      }
      auto data = guard::DecodeBase64(m.data);
      if (!data || !conn.send(std::move(*data), m.bin, s.ctx, timing_.relay_send)) {
        s.ctx->cancel();
        s.cv.notify_all();
        return;
      }
    }
  }

  common::ContextPtr ctx_;
  Socket& socket_;
  std::string sock_;
  std::string base_;
  const Timing& timing_;
  std::atomic<size_t> slots_{0};
  std::mutex mu_;  // guards streams_
  std::map<int64_t, std::shared_ptr<Stream>> streams_;
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
};

// ---------------------------------------------------------------------------------------------
// The notebook server

namespace {

std::string file_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Drains and discards the notebook server's output until it ends; stops it when `own` ends (the
// box's own stop first, then a kill after 5 s).
void tend(common::Process& p, common::Context& own, const std::function<void()>& box_stop) {
  int fds[2] = {p.stdout_fd(), p.stderr_fd()};
  char buf[4096];
  bool stopping = false;
  auto stop_at = std::chrono::steady_clock::now();
  for (;;) {
    if (p.poll()) break;
    if (!stopping && own.done()) {
      stopping = true;
      stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      if (box_stop) box_stop();
      else p.signal_group(SIGTERM);
    }
    if (stopping && std::chrono::steady_clock::now() >= stop_at) {
      p.signal_group(SIGKILL);
      p.wait();
      break;
    }
    pollfd pf[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    int n = ::poll(pf, 2, 50);
    for (int i = 0; n > 0 && i < 2; ++i)
      if (fds[i] >= 0 && (pf[i].revents & (POLLIN | POLLHUP))) {
        if (::read(fds[i], buf, sizeof buf) <= 0) fds[i] = -1;
      }
  }
}

}  // namespace

common::Result<std::function<void()>> startJupyter(const common::ContextPtr& ctx, const NotebookStart& start,
                                                   const std::shared_ptr<Isolation>& isolation,
                                                   std::chrono::milliseconds stop_limit) {
  std::string sock = start.Open ? start.Socket : "/job/run/" + file_name(start.Socket);
  std::vector<std::string> argv = {"jupyter",
                                   "lab",
                                   "--no-browser",
                                   "--ServerApp.sock=" + sock,
                                   "--ServerApp.base_url=" + start.BaseURL,
                                   "--IdentityProvider.token=",
                                   "--ServerApp.password=",
                                   "--ServerApp.disable_check_xsrf=False",
                                   "--KernelManager.transport=ipc"};
  common::Command cmd;
  std::function<void()> box_stop;
  if (start.Open) {
    cmd.argv = argv;
    cmd.env = start.Env;
    cmd.dir = start.Work;
  } else {
    auto boxed = isolation->command(start.Box, argv);
    cmd = boxed.command;
    box_stop = boxed.stop;
  }
  cmd.capture_stdout = true;
  cmd.capture_stderr = true;
  auto proc = common::Process::start(cmd);
  if (!proc) return fail("the notebook server could not be started");

  auto own = common::Context::with_cancel(ctx);
  auto ended = std::make_shared<Slot<bool>>();
  auto p = std::make_shared<common::Process>(std::move(*proc));
  // One task owns the process: it drains and discards its output, notices its end, and stops it
  // when the context ends.
  std::thread([p, own, ended, box_stop] {
    report::Contain("session", [&] { tend(*p, *own, box_stop); });
    ended->set(true);
  }).detach();
  return std::function<void()>([own, ended, stop_limit] {
    own->cancel();
    (void)ended->wait(common::Context::background(), stop_limit);
  });
}

static Status waitReady(const common::ContextPtr& ctx, const std::string& sock, const std::string& base,
                        const Timing& timing) {
  auto deadline = std::chrono::steady_clock::now() + timing.notebook_ready;
  for (;;) {
    UnixRequest req;
    req.socket = sock;
    req.method = "GET";
    req.target = base + "api";
    // A try may take the time that is left: a server slow to give its first answer is waited
    // for rather than asked again and again.
    req.limit = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           deadline - std::chrono::steady_clock::now()));
    req.body_limit = kReadyBody;
    req.cut_body = true;
    auto a = unix_http(req, ctx);
    if (a && a->status < 500) return {};
    if (std::chrono::steady_clock::now() >= deadline) return fail("the notebook server did not start in time");
    if (ctx->wait_for(timing.notebook_poll)) return fail("the session ended before the notebook server started");
  }
}

Status Runner::notebook(const common::ContextPtr& session_ctx, Socket& socket, const guard::Order& order) {
  auto ctx = common::Context::with_cancel(session_ctx);
  struct End {
    common::ContextPtr c;
    ~End() { c->cancel(); }
  } end{ctx};
  auto placed = place(ctx, order, false);
  if (!placed) return std::unexpected(socket.fail(placed.error()));
  std::unique_ptr<Place> p = std::move(*placed);

  std::string run = p->holder + "/run";
  int r;
  do {
    r = ::mkdir(run.c_str(), 0700);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(socket.fail(Error("no room for the session")));
  if (!p->open) {
    if (::chmod(run.c_str(), 0777) != 0) return std::unexpected(socket.fail(Error("no room for the session")));
    p->box.Binds.push_back({run, "/job/run", false});
  }
  NotebookStart start;
  start.Socket = run + "/jupyter.sock";
  start.BaseURL = order.Notebook ? order.Notebook->BaseURL : "";
  start.Work = p->box.Work;
  start.Box = p->box;
  start.Open = p->open;
  // In the open the server's kernels would put their IPC sockets under HOME, which lies too deep
  // in the temporary folder for a socket's name; the "run" folder is short enough.
  if (p->open)
    start.Env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + p->box.Work, "TERM=xterm-256color",
                 "CORVELLA_LEASE=" + order.LeaseID, "CORVELLA_SESSION=" + order.SessionID,
                 "JUPYTER_RUNTIME_DIR=" + run};
  auto stop = jupyter ? jupyter(ctx, start) : startJupyter(ctx, start, isolation, timing.notebook_stop);
  if (!stop) return std::unexpected(socket.fail(stop.error()));
  struct Stop {
    std::function<void()> f;
    ~Stop() {
      if (f) f();
    }
  } stopper{*stop};

  if (auto st = waitReady(ctx, start.Socket, start.BaseURL, timing); !st) return std::unexpected(socket.fail(st.error()));
  if (auto st = socket.send(json{{"ready", true}}); !st) return st;

  Error why("the relay closed the session");
  {
    NotebookRelay relay(ctx, socket, start.Socket, start.BaseURL, timing);
    for (;;) {
      auto m = socket.read(session_ctx);
      if (!m) {
        if (session_ctx->done()) why = Error("the session's time is up or it was ended");
        break;
      }
      if (m->binary) continue;
      auto f = read_relay_frame(m->data);
      if (!f) continue;
      if (f->t == "http") relay.request(*f);
      else if (f->t == "ws_open") relay.open(*f);
      else if (f->t == "ws_msg") relay.message(*f);
      else if (f->t == "ws_close") relay.close(f->id);
    }
    ctx->cancel();
    relay.closeAll();
  }
  stopper.f();
  stopper.f = nullptr;
  p->release();
  return std::unexpected(why);
}

}  // namespace corvella_agent::access
