#include "agent/link/link.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <random>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent/common/text.h"
#include "agent/link/wire.h"

namespace corvella_agent::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using common::ContextPtr;
using common::Error;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using ordered = nlohmann::ordered_json;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------------------------
// State shared between the client and the threads it starts.

struct Client::Shared {
  std::mutex side_mu;  // the side lock: guards the two counters only
  int sessions = 0;
  int deleting = 0;

  std::mutex life_mu;
  ContextPtr life;

  std::mutex workers_mu;
  std::condition_variable workers_cv;
  int workers = 0;

  ContextPtr life_context() {
    std::lock_guard lock(life_mu);
    if (!life) life = common::Context::background();
    return life;
  }

  // Runs `fn` on a thread of its own, counted so that the client can wait for it.
  void spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(workers_mu);
      ++workers;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(workers_mu);
      --workers;
      workers_cv.notify_all();
    }).detach();
  }

  void wait_workers() {
    std::unique_lock lock(workers_mu);
    workers_cv.wait(lock, [&] { return workers == 0; });
  }
};

Client::Client() : shared_(std::make_shared<Shared>()) {}

Client::~Client() { shared_->wait_workers(); }

bool Client::start_side(Side counter, int limit, std::function<void(const ContextPtr& life)> body) {
  auto shared = shared_;
  {
    std::lock_guard lock(shared->side_mu);
    int& n = counter == Side::sessions ? shared->sessions : shared->deleting;
    if (n >= limit) return false;
    ++n;
  }
  ContextPtr life = shared->life_context();
  shared->spawn([shared, counter, life, body = std::move(body)] {
    try {
      body(life);
    } catch (...) {
    }
    std::lock_guard lock(shared->side_mu);
    int& n = counter == Side::sessions ? shared->sessions : shared->deleting;
    --n;
  });
  return true;
}

int Client::side_count(Side counter) const {
  std::lock_guard lock(shared_->side_mu);
  return counter == Side::sessions ? shared_->sessions : shared_->deleting;
}

namespace {

// ---------------------------------------------------------------------------------------------
// The WebSocket, plain or over TLS, behind one small interface.

struct Target {
  bool tls = false;
  std::string host;      // for the resolver and the certificate check
  std::string port;
  std::string hostport;  // for the Host header
  std::string path;      // path and query
};

Target parse_target(const std::string& url) {
  Target t;
  std::string_view s = url;
  t.tls = s.starts_with("wss://");
  s.remove_prefix(t.tls ? 6 : 5);
  size_t slash = s.find('/');
  std::string_view authority = s.substr(0, slash);
  t.path = std::string(s.substr(slash));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  t.hostport = std::string(authority);
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) port = authority.substr(close + 2);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  } else {
    t.host = std::string(authority);
  }
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  return t;
}

class Socket {
 public:
  virtual ~Socket() = default;
  // Opens the connection; on a refused upgrade `status` holds the HTTP status.
  virtual asio::awaitable<beast::error_code> open(const Target& t, int& status) = 0;
  virtual asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer) = 0;
  virtual asio::awaitable<beast::error_code> write(const std::string& text) = 0;
  // The closing exchange with code 1000 and `reason`.
  virtual asio::awaitable<void> close_normal(const std::string& reason) = 0;
  // Closes the TCP connection at once; pending operations fail.
  virtual void close_now() = 0;
};

template <class Ws>
class WsSocket final : public Socket {
 public:
  template <class... Args>
  WsSocket(Strand strand, std::size_t max_message, Args&&... args)
      : resolver_(strand), ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(max_message);
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
  }

  asio::awaitable<beast::error_code> open(const Target& t, int& status) override {
    auto [rec, results] = co_await resolver_.async_resolve(t.host, t.port, kAwait);
    if (rec) co_return rec;
    auto [cec, endpoint] = co_await beast::get_lowest_layer(ws_).async_connect(results, kAwait);
    if (cec) co_return cec;
    if constexpr (requires { ws_.next_layer().native_handle(); }) {
      auto& tls = ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
        co_return beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
      }
      tls.set_verify_callback(ssl::host_name_verification(t.host));
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kAwait);
      if (hec) co_return hec;
    }
    websocket::response_type res;
    auto [wec] = co_await ws_.async_handshake(res, t.hostport, t.path, kAwait);
    if (wec) status = static_cast<int>(res.result_int());
    co_return wec;
  }

  asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer) override {
    auto [ec, n] = co_await ws_.async_read(buffer, kAwait);
    co_return ec;
  }

  asio::awaitable<beast::error_code> write(const std::string& text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kAwait);
    co_return ec;
  }

  asio::awaitable<void> close_normal(const std::string& reason) override {
    auto [ec] = co_await ws_.async_close(websocket::close_reason(websocket::close_code::normal, reason), kAwait);
    (void)ec;
  }

  void close_now() override {
    resolver_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  asio::ip::tcp::resolver resolver_;
  Ws ws_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Made for each connection, so that the system's trust store is read anew each time.
std::unique_ptr<ssl::context> tls_context() {
  auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
  c->set_default_verify_paths();
  c->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
  return c;
}

std::string error_text(const beast::error_code& ec) {
  std::string m = ec.message();
  return m.empty() ? ec.to_string() : m;
}

// ---------------------------------------------------------------------------------------------
// Posting into a connection's loop from other threads. Once the connection has ended nothing
// more gets in.

struct Mailbox {
  explicit Mailbox(Strand s) : strand(std::move(s)) {}
  std::mutex mu;
  std::optional<Strand> strand;  // dropped at close, so that no thread keeps the loop's executor

  bool post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    if (!strand) return false;
    asio::post(*strand, std::move(fn));
    return true;
  }
  void close() {
    std::lock_guard lock(mu);
    strand.reset();
  }
};

// The inference output queue: at most `room` pieces and answers waiting to be written.
struct OutputQueue {
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;
  int room = 4;

  // Waits for room unless `ctx` stops first; false then.
  bool reserve(const ContextPtr& ctx) {
    uint64_t hook = ctx->on_cancel([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    bool ok;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return pending < room || ctx->done(); });
      ok = !ctx->done();
      if (ok) ++pending;
    }
    ctx->remove_callback(hook);
    return ok;
  }
  void release() {
    std::lock_guard lock(mu);
    --pending;
    cv.notify_all();
  }
};

struct TaskRecord {
  std::string id;
  std::string workload;
  std::string input;
};

// The payload of a "phx_reply" frame; a payload that does not parse reads as empty.
struct Reply {
  std::string status;
  long long heartbeat_sec = 0;
  std::string approval;
  std::vector<TaskRecord> tasks;
  bool reconcile = false;
  std::vector<std::string> drop;
  std::string job;
  std::string manifest_key;
  std::string reason;
  long long retry_ms = 0;
};

Reply read_reply(const std::string& payload) {
  Reply r;
  wire::Fields p(payload);
  r.status = p.text("status");
  wire::Fields resp = p.record("response");
  r.heartbeat_sec = resp.whole("heartbeat_sec");
  r.approval = resp.text("approval");
  for (auto& t : resp.records("tasks")) {
    r.tasks.push_back({t.text("id"), t.text("workload"), t.raw("input")});
    if (!t.ok()) return Reply{};
  }
  r.reconcile = resp.flag("reconcile");
  r.drop = resp.texts("drop");
  r.job = resp.raw("job");
  r.manifest_key = resp.text("manifest_key");
  r.reason = resp.text("reason");
  r.retry_ms = resp.whole("retry_ms");
  if (!p.ok() || !resp.ok()) return Reply{};
  return r;
}

// A count of `unit`s as a duration, kept far from overflow.
nanoseconds times(long long count, nanoseconds unit) {
  if (count <= 0) return nanoseconds(0);
  long double v = static_cast<long double>(count) * static_cast<long double>(unit.count());
  long double cap = static_cast<long double>(std::numeric_limits<int64_t>::max() / 4);
  return nanoseconds(static_cast<int64_t>(std::min(v, cap)));
}

std::string agent_error_body(const std::string& message) {
  return R"({"error":{"message":)" + wire::json_text(message) + R"(,"type":"corvella_agent"}})";
}

// Compact JSON. Texts that are not UTF-8 (an error text with a program's raw output, say) carry
// U+FFFD in place of the broken bytes rather than failing the whole frame.
std::string compact(const ordered& v) { return v.dump(-1, ' ', false, ordered::error_handler_t::replace); }

bool id_fits(const std::string& id) { return !id.empty() && id.size() <= 64; }

// ---------------------------------------------------------------------------------------------
// One connection and its loop. Everything below runs on the connection's strand unless noted.

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Client& client, Client::Shared& shared, asio::io_context& ioc, ContextPtr run_ctx)
      : c_(client),
        shared_(shared),
        strand_(asio::make_strand(ioc)),
        mailbox_(std::make_shared<Mailbox>(strand_)),
        run_ctx_(std::move(run_ctx)),
        conn_ctx_(common::Context::with_cancel(run_ctx_)),
        tuning_(client.tuning),
        join_timer_(strand_),
        heartbeat_timer_(strand_),
        readings_timer_(strand_),
        write_timer_(strand_),
        open_timer_(strand_),
        output_(std::make_shared<OutputQueue>()) {
    topic_ = "device:" + c_.DeviceID;
    readings_period_ = tuning_.readings_period;
    output_->room = std::max(1, tuning_.max_inferences);
    for (auto& [name, w] : c_.Workloads) workload_names_.push_back(name);
    std::sort(workload_names_.begin(), workload_names_.end());
  }

  // The completion of the loop's coroutines.
  auto on_crash() {
    return [self = shared_from_this()](std::exception_ptr e) {
      if (e) self->crashed(e);
    };
  }

  void start() { asio::co_spawn(strand_, main(), on_crash()); }

  // A callback or a frame that threw inside the loop ends this connection (and so never leaves it
  // without its reader, nor escapes `Run`); the next connection starts from nothing.
  void crashed(std::exception_ptr e) {
    std::string what = "an unknown fault";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
    end(Error(wire::scrub_token("the link failed: " + what, c_.Token)), false);
  }

  // Why the connection ended, once it has.
  const Error& error() const { return error_; }
  bool refused() const { return refused_; }

 private:
  // ---- opening ----

  asio::awaitable<void> main() {
    auto self = shared_from_this();
    std::weak_ptr<Connection> weak = self;
    auto mailbox = mailbox_;
    run_hook_ = run_ctx_->on_cancel([mailbox, weak] {
      mailbox->post([weak] {
        if (auto me = weak.lock()) me->end(Error(me->run_ctx_->reason()), true);
      });
    });
    if (ended_) co_return;

    auto address = wire::socket_address(c_.Server, c_.Token);
    if (!address) {
      end(address.error(), false);
      co_return;
    }
    Target target = parse_target(*address);
    if (target.tls) {
      tls_ = tls_context();
      socket_ = std::make_unique<WsSocket<TlsWs>>(strand_, tuning_.max_message, strand_, *tls_);
    } else {
      socket_ = std::make_unique<WsSocket<PlainWs>>(strand_, tuning_.max_message, strand_);
    }

    open_timer_.expires_after(tuning_.open_limit);
    open_timer_.async_wait([self](beast::error_code ec) {
      if (ec || self->opened_ || self->ended_) return;
      self->open_timed_out_ = true;
      self->socket_->close_now();
    });
    int status = 0;
    beast::error_code ec = co_await socket_->open(target, status);
    open_timer_.cancel();
    if (ended_) {
      socket_->close_now();
      co_return;
    }
    if (ec) {
      if (status == 403) {
        refused_ = true;
        end(Error(kTokenRefused), false);
        co_return;
      }
      std::string why;
      if (open_timed_out_) {
        why = "the server did not answer within " + common::duration_text(tuning_.open_limit);
      } else if (ec == websocket::error::upgrade_declined && status != 0) {
        why = "the server answered the upgrade with HTTP status " + std::to_string(status);
      } else {
        why = error_text(ec);
      }
      end(Error(wire::scrub_token("could not connect: " + why, c_.Token)), false);
      co_return;
    }
    opened_ = true;

    asio::co_spawn(strand_, reader(), on_crash());

    // The join.
    send({"1", next_ref(), topic_, "phx_join", "{}"});
    arm(join_timer_, tuning_.join_limit, [this] {
      if (!joined_) end(Error("the server did not answer the join"), false);
    });

    if (c_.ModelsChanged) {
      c_.ModelsChanged->listen([mailbox, weak] {
        mailbox->post([weak] {
          if (auto me = weak.lock()) me->models_changed();
        });
      });
      models_changed();
    }
  }

  // ---- reading ----

  asio::awaitable<void> reader() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    while (true) {
      beast::error_code ec = co_await socket_->read(buffer);
      if (ended_) co_return;
      if (ec) {
        end(Error("could not read: " + error_text(ec)), false);
        co_return;
      }
      std::string message = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (auto frame = wire::decode(message)) handle(*frame);
      if (ended_) co_return;
    }
  }

  // ---- writing: one write in flight, an outgoing queue ----

  struct Outgoing {
    std::string text;
    std::function<void()> written;
  };

  std::string next_ref() { return std::to_string(++ref_); }

  // Queues a frame; gives its ref.
  std::string send(wire::Frame f, std::function<void()> written = {}) {
    if (ended_) return f.ref;
    outgoing_.push_back({wire::encode(f), std::move(written)});
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(strand_, writer(), on_crash());
    }
    return f.ref;
  }

  // An event on the device topic.
  std::string send_event(const std::string& event, std::string payload, std::function<void()> written = {}) {
    return send({"1", next_ref(), topic_, event, std::move(payload)}, std::move(written));
  }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    while (true) {
      if (closing_) {
        // The closing exchange, within the write limit.
        guard_write();
        co_await socket_->close_normal("agent stopping");
        unguard_write();
        socket_->close_now();
        break;
      }
      if (outgoing_.empty() || ended_) break;
      Outgoing item = std::move(outgoing_.front());
      outgoing_.pop_front();
      guard_write();
      beast::error_code ec = co_await socket_->write(item.text);
      bool timed_out = write_timed_out_;
      unguard_write();
      if (ended_ && !closing_) break;
      if (ec) {
        if (!ended_) {
          end(Error(timed_out ? "could not write within " + common::duration_text(tuning_.write_limit)
                              : "could not write: " + error_text(ec)),
              false);
        }
        break;
      }
      if (item.written) item.written();
    }
    writing_ = false;
  }

  // A write (or the closing exchange) that takes longer than the write limit closes the socket.
  void guard_write() {
    uint64_t gen = ++write_gen_;
    write_timed_out_ = false;
    write_timer_.expires_after(tuning_.write_limit);
    write_timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->write_gen_) return;
      self->write_timed_out_ = true;
      self->socket_->close_now();
    });
  }
  void unguard_write() {
    ++write_gen_;
    write_timer_.cancel();
  }

  // ---- ending ----

  void end(Error why, bool stopping) {
    if (ended_) return;
    ended_ = true;
    error_ = std::move(why);
    mailbox_->close();
    run_ctx_->remove_callback(run_hook_);
    if (c_.ModelsChanged && opened_) c_.ModelsChanged->listen({});
    if (joined_ && c_.OnConnected) {
      try {
        c_.OnConnected(false);
      } catch (...) {  // the connection ends all the same
      }
    }
    if (running_ctx_) running_ctx_->cancel();
    join_timer_.cancel();
    heartbeat_timer_.cancel();
    readings_timer_.cancel();
    open_timer_.cancel();
    outgoing_.clear();
    if (socket_) {
      if (stopping && opened_) {
        closing_ = true;
        if (!writing_) {
          writing_ = true;
          asio::co_spawn(strand_, writer(), on_crash());
        }
      } else {
        unguard_write();
        socket_->close_now();
      }
    }
    conn_ctx_->cancel();
  }

  // ---- timers ----

  template <class F>
  void arm(asio::steady_timer& timer, nanoseconds after, F fn) {
    uint64_t gen = ++timer_gen_[&timer];
    timer.expires_after(after);
    timer.async_wait([self = shared_from_this(), &timer, gen, fn](beast::error_code ec) {
      if (ec || self->ended_ || self->timer_gen_[&timer] != gen) return;
      fn();
    });
  }

  void log(const std::string& message) {
    if (c_.Logf) c_.Logf(message);
  }

  // ---- readings ----

  void arm_readings(nanoseconds after) {
    arm(readings_timer_, after, [this] { gather_readings(); });
  }

  // The readings go out in the next turn of the loop; the period counts from then.
  void prompt_readings() {
    not_before_.reset();
    arm_readings(nanoseconds(0));
  }

  void gather_readings() {
    if (gathering_) return;
    gathering_ = true;
    auto fn = c_.Readings;
    auto mailbox = mailbox_;
    std::weak_ptr<Connection> weak = shared_from_this();
    shared_.spawn([fn, mailbox, weak] {
      link::Readings r;
      if (fn) {
        try {
          r = fn();
        } catch (...) {
        }
      }
      mailbox->post([weak, r = std::move(r)] {
        if (auto me = weak.lock()) me->readings_gathered(r);
      });
    });
  }

  void readings_gathered(const link::Readings& r) {
    gathering_ = false;
    if (ended_) return;
    if (not_before_ && Clock::now() < *not_before_) return;  // the service asked to wait
    not_before_.reset();
    ordered p = ordered::object();
    p["state"] = busy_ ? "running" : r.State;
    p["workloads"] = workload_names_;
    p["can_run_jobs"] = c_.CanRunJobs && static_cast<bool>(c_.Job);
    if (r.SharePct) p["share_pct"] = *r.SharePct;
    auto number = [](const std::optional<double>& v) { return v ? ordered(*v) : ordered(nullptr); };
    if (r.GPUs) {
      ordered gpus = ordered::array();
      for (const auto& g : *r.GPUs) {
        ordered o = ordered::object();
        o["util_pct"] = number(g.util_pct);
        o["memory_used_mb"] = number(g.memory_used_mb);
        o["memory_total_mb"] = number(g.memory_total_mb);
        o["temperature_c"] = number(g.temperature_c);
        o["power_w"] = number(g.power_w);
        gpus.push_back(std::move(o));
      }
      p["gpus"] = std::move(gpus);
      p["power_w"] = number(r.PowerW);
    }
    if (r.NetRxKbps && r.NetTxKbps) {
      p["net_rx_kbps"] = *r.NetRxKbps;
      p["net_tx_kbps"] = *r.NetTxKbps;
    }
    send_event("heartbeat", compact(p));
    arm_readings(readings_period_);
  }

  void models_changed() {
    if (ended_ || !c_.ModelsChanged) return;
    if (c_.ModelsChanged->take() && c_.Models) send_models();
  }

  void send_models() {
    ordered v;
    try {
      v = c_.Models();
    } catch (...) {
      return;
    }
    send_event("models", compact(v));
  }

  // ---- frames from the service ----

  void handle(const wire::Frame& f) {
    if (f.event == "phx_reply") return handle_reply(f);
    if (f.event == "phx_error" || f.event == "phx_close") {
      return end(Error("the server closed the topic (" + f.event + ")"), false);
    }
    if (f.topic != topic_) return;
    const std::string& e = f.event;
    if (e == "task") return on_task(f.payload);
    if (e == "job") return on_job(f.payload);
    if (e == "access") return on_access(f.payload);
    if (e == "access_end") return on_access_end(f.payload);
    if (e == "volume_delete") return on_volume_delete(f.payload);
    if (e == "model_install" || e == "model_remove") return on_model_order(e.substr(6), f.payload);
    if (e == "infer") return on_infer(f.payload);
    if (e == "infer_cancel") return on_infer_cancel(f.payload);
    if (e == "stop") return on_stop(f.payload);
    if (e == "approval") return on_approval(f.payload);
  }

  void handle_reply(const wire::Frame& f) {
    Reply r = read_reply(f.payload);
    if (f.ref == "1") return on_join_reply(r);
    if (!pending_reconcile_.empty() && f.ref == pending_reconcile_) return on_reconcile_reply(r);
    if (r.status == "ok" && r.heartbeat_sec >= 1) {
      if (r.reconcile) start_reconcile();
      readings_period_ = times(r.heartbeat_sec, tuning_.second);
    } else if (r.reason == "rate_limited") {
      nanoseconds wait = times(r.retry_ms, tuning_.millisecond);
      log("the server asked for fewer reports; waiting " + common::duration_text(wait));
      not_before_ = Clock::now() + wait;
      arm_readings(wait);
    } else if (r.status == "error" && !r.reason.empty()) {
      log("the server did not accept a report: " + r.reason);
    }
  }

  void on_join_reply(const Reply& r) {
    if (joined_) return;
    if (r.status != "ok") return end(Error("the server refused the join: " + r.reason), false);
    joined_ = true;
    if (c_.OnConnected) c_.OnConnected(true);
    if (r.heartbeat_sec >= 1) readings_period_ = times(r.heartbeat_sec, tuning_.second);
    log("connected; hardware review: " + r.approval + "; reporting every " +
        common::duration_text(readings_period_));
    if (!r.manifest_key.empty() && c_.OnManifestKey) c_.OnManifestKey(r.manifest_key);
    if (r.reconcile) {
      start_reconcile();
    } else {
      for (const auto& t : r.tasks) reject(t.id, "the agent restarted");
    }
    if (c_.Inspect) {
      // The hardware report takes a while: it is gathered off the loop, the model report follows it.
      auto fn = c_.Inspect;
      auto ctx = conn_ctx_;
      auto mailbox = mailbox_;
      std::weak_ptr<Connection> weak = shared_from_this();
      shared_.spawn([fn, ctx, mailbox, weak] {
        std::optional<std::string> report;
        try {
          report = compact(fn(ctx));
        } catch (...) {
        }
        mailbox->post([weak, report] {
          auto me = weak.lock();
          if (!me || me->ended_) return;
          if (report) me->send_event("inspect", *report);
          if (me->c_.Models) me->send_models();
        });
      });
    } else if (c_.Models) {
      send_models();
    }
    prompt_readings();
    arm(heartbeat_timer_, tuning_.socket_heartbeat, [this] { socket_heartbeat(); });
  }

  void socket_heartbeat() {
    send({"", next_ref(), "phoenix", "heartbeat", "{}"});
    arm(heartbeat_timer_, tuning_.socket_heartbeat, [this] { socket_heartbeat(); });
  }

  // ---- reconcile ----

  void start_reconcile() {
    if (!pending_reconcile_.empty()) return;
    ordered tasks = ordered::array();
    if (busy_ && !running_is_job_) tasks.push_back(running_id_);
    log("the server lost sight of this machine for a while; telling it what is held here");
    ordered p = ordered::object();
    p["tasks"] = std::move(tasks);
    pending_reconcile_ = send_event("reconcile", compact(p));
  }

  void on_reconcile_reply(const Reply& r) {
    pending_reconcile_.clear();
    if (r.status != "ok") {
      log("the server did not accept the reconcile: " + r.reason);
      return;
    }
    bool task_runs = busy_ && !running_is_job_;
    for (const auto& id : r.drop) {
      if (task_runs && id == running_id_ && dropped_id_ != id) {
        log("task " + id + " was given to another device during the silence: dropping it");
        running_ctx_->cancel();
        dropped_id_ = id;
      }
    }
    if (busy_ && running_is_job_) {
      auto job = common::trim(r.job);
      if (job.empty() || job == "null") {
        log("job " + running_id_ + " ended with its rental during the silence: stopping it");
        running_ctx_->cancel();
      }
    }
    for (const auto& t : r.tasks) {
      if (task_runs && t.id == running_id_) continue;
      reject(t.id, "the agent does not hold it");
    }
    prompt_readings();
  }

  void reject(const std::string& task_id, const std::string& reason) {
    ordered p = ordered::object();
    p["task_id"] = task_id;
    p["reason"] = reason;
    send_event("task_reject", compact(p));
  }

  // ---- events ----

  void on_task(const std::string& payload) {
    wire::Fields p(payload);
    std::string id = p.text("id");
    std::string name = p.text("workload");
    std::string input = p.raw("input");
    if (!p.ok() || id.empty()) return;
    auto it = c_.Workloads.find(name);
    if (it == c_.Workloads.end() || busy_) {
      bool was_idle = !busy_;
      reject(id, "this agent cannot run it now");
      if (was_idle) prompt_readings();
      return;
    }
    log("running task " + id + " (" + name + ")");
    ContextPtr ctx = begin_work(id, false);
    Workload workload = it->second;
    auto mailbox = mailbox_;
    std::weak_ptr<Connection> weak = shared_from_this();
    shared_.spawn([workload, ctx, id, input, mailbox, weak] {
      common::Result<ordered> result = common::fail("the task failed");
      try {
        nlohmann::json value = input.empty() ? nlohmann::json() : nlohmann::json::parse(input, nullptr, false);
        auto r = workload(ctx, value);
        if (r) result = *r;
        else result = std::unexpected(r.error());
      } catch (const std::exception& e) {
        result = common::fail(std::string("the task failed: ") + e.what());
      } catch (...) {
      }
      ctx->cancel();
      mailbox->post([weak, id, result = std::move(result)] {
        if (auto me = weak.lock()) me->task_outcome(id, result);
      });
    });
    prompt_readings();
  }

  ContextPtr begin_work(const std::string& id, bool job) {
    busy_ = true;
    running_id_ = id;
    running_is_job_ = job;
    running_ctx_ = common::Context::with_cancel(conn_ctx_);
    return running_ctx_;
  }

  void finish_work() {
    busy_ = false;
    running_id_.clear();
    running_ctx_.reset();
  }

  void task_outcome(const std::string& id, const common::Result<ordered>& result) {
    if (ended_) return;
    finish_work();
    if (!dropped_id_.empty() && dropped_id_ == id) {
      dropped_id_.clear();
      return prompt_readings();
    }
    if (!result) {
      log("task " + id + " could not be run: " + result.error().text);
      reject(id, result.error().text);
    } else {
      log("task " + id + " finished");
      ordered p = ordered::object();
      p["task_id"] = id;
      p["result"] = *result;
      send_event("task_result", compact(p));
    }
    prompt_readings();
  }

  void on_job(const std::string& payload) {
    wire::Fields p(payload);
    std::string id = p.text("job_id");
    std::string envelope = p.raw("envelope");
    if (!p.ok() || id.empty()) return;
    if (!c_.Job || busy_) {
      log("a job arrived that this agent cannot take now: " + id);
      return;
    }
    log("running job " + id);
    ContextPtr ctx = begin_work(id, true);
    auto job = c_.Job;
    auto mailbox = mailbox_;
    std::weak_ptr<Connection> weak = shared_from_this();
    shared_.spawn([job, ctx, id, envelope, mailbox, weak] {
      try {
        job(ctx, id, envelope);
      } catch (...) {
      }
      ctx->cancel();
      mailbox->post([weak] {
        auto me = weak.lock();
        if (!me || me->ended_) return;
        me->finish_work();
        me->prompt_readings();
      });
    });
    prompt_readings();
  }

  void on_access(const std::string& payload) {
    wire::Fields p(payload);
    std::string id = p.text("session_id");
    std::string envelope = p.raw("envelope");
    if (!p.ok() || !id_fits(id)) return;
    if (!c_.Access) {
      log("a session was ordered, but this agent gives none");
      return;
    }
    auto access = c_.Access;
    bool started = c_.start_side(Client::Side::sessions, tuning_.max_sessions,
                                 [access, id, envelope](const ContextPtr& life) { access(life, id, envelope); });
    if (!started) {
      log("a session was ordered while " + std::to_string(tuning_.max_sessions) +
          " are open: it was not started");
    }
  }

  void on_access_end(const std::string& payload) {
    wire::Fields p(payload);
    std::string id = p.text("session_id");
    if (!p.ok() || id.empty()) return;
    if (c_.AccessEnd) c_.AccessEnd(id);
  }

  void on_volume_delete(const std::string& payload) {
    wire::Fields p(payload);
    std::string id = p.text("volume_id");
    std::string envelope = p.raw("envelope");
    if (!p.ok() || !id_fits(id)) return;
    if (!c_.VolumeDelete) return;
    auto del = c_.VolumeDelete;
    (void)c_.start_side(Client::Side::deleting, tuning_.max_deletions,
                        [del, id, envelope](const ContextPtr& life) { del(life, id, envelope); });
  }

  void on_model_order(const std::string& verb, const std::string& payload) {
    wire::Fields p(payload);
    std::string id = p.text("id");
    std::string order = p.raw("order");
    if (!p.ok() || !id_fits(id)) return;
    common::Status outcome = common::fail("no_runtime");
    if (c_.ModelOrder) {
      try {
        outcome = c_.ModelOrder(verb, order);
      } catch (const std::exception& e) {
        outcome = common::fail(e.what());
      }
    }
    ordered r = ordered::object();
    r["id"] = id;
    r["ok"] = outcome.has_value();
    if (!outcome) r["error"] = outcome.error().text;
    send_event("model_result", compact(r));
  }

  void send_infer_result(const std::string& id, int status, const std::string& body,
                         std::function<void()> written = {}) {
    std::string b = wire::valid_json(body) ? std::string(common::trim(body)) : "null";
    send_event("infer_result",
               R"({"id":)" + wire::json_text(id) + R"(,"status":)" + std::to_string(status) + R"(,"body":)" + b + "}",
               std::move(written));
  }

  void on_infer(const std::string& payload) {
    wire::Fields p(payload);
    std::string id = p.text("id");
    std::string model = p.text("model");
    std::string body = p.raw("body");
    bool stream = p.flag("stream");
    if (!p.ok() || !id_fits(id)) return;
    if (!c_.Infer) {
      return send_infer_result(id, 404, agent_error_body("this machine does not serve that model"));
    }
    if (slots_used_ >= tuning_.max_inferences) {
      return send_infer_result(id, 429, agent_error_body("this machine is answering as many calls as it takes at once"));
    }
    ++slots_used_;
    uint64_t seq = ++infer_seq_;
    ContextPtr ctx = common::Context::with_cancel(conn_ctx_);
    requests_.emplace(seq, Request{id, ctx});

    auto infer = c_.Infer;
    auto infer_stream = stream ? c_.InferStream : nullptr;
    auto mailbox = mailbox_;
    auto output = output_;
    auto conn_ctx = conn_ctx_;
    std::weak_ptr<Connection> weak = shared_from_this();
    shared_.spawn([infer, infer_stream, mailbox, output, conn_ctx, ctx, weak, seq, id, model, body] {
      InferAnswer answer;
      try {
        if (infer_stream) {
          Emit emit = [&](const std::string& chunk) -> common::Status {
            if (!output->reserve(ctx)) return common::fail(ctx->reason());
            bool posted = mailbox->post([weak, id, chunk, output] {
              auto me = weak.lock();
              if (!me || me->ended_) return;
              me->send_chunk(id, chunk, [output] { output->release(); });
            });
            if (!posted) {
              output->release();
              return common::fail(ctx->reason().empty() ? "context canceled" : ctx->reason());
            }
            return {};
          };
          answer = infer_stream(ctx, model, body, emit);
        } else {
          answer = infer(ctx, model, body);
        }
      } catch (...) {
        answer = {500, agent_error_body("the model call failed")};
      }
      if (!output->reserve(conn_ctx)) return;  // the connection has ended: nothing more is sent
      bool posted = mailbox->post([weak, seq, id, answer, output] {
        auto me = weak.lock();
        if (!me || me->ended_) return;
        me->infer_done(seq, id, answer, [output] { output->release(); });
      });
      if (!posted) output->release();
    });
  }

  void send_chunk(const std::string& id, const std::string& chunk, std::function<void()> written) {
    std::string data = wire::valid_json(chunk) ? std::string(common::trim(chunk)) : wire::json_text(chunk);
    send_event("infer_chunk", R"({"id":)" + wire::json_text(id) + R"(,"data":)" + data + "}", std::move(written));
  }

  void infer_done(uint64_t seq, const std::string& id, const InferAnswer& answer, std::function<void()> written) {
    --slots_used_;
    if (auto it = requests_.find(seq); it != requests_.end()) {
      it->second.ctx->cancel();
      requests_.erase(it);
    }
    send_infer_result(id, answer.status, answer.body, std::move(written));
  }

  void on_infer_cancel(const std::string& payload) {
    wire::Fields p(payload);
    std::string id = p.text("id");
    if (!p.ok()) return;
    // Every running request under that id: two requests that share an id never cancel each
    // other's answers, only the service's cancel reaches both.
    for (auto& [seq, req] : requests_) {
      if (req.id == id) req.ctx->cancel();
    }
  }

  void on_stop(const std::string& payload) {
    wire::Fields p(payload);
    std::string reason = p.text("reason");
    if (!p.ok()) reason.clear();
    if (busy_) {
      log("told to stop (" + reason + "): ending the running task");
      running_ctx_->cancel();
    } else {
      log("told to stop (" + reason + "): nothing is running");
    }
  }

  void on_approval(const std::string& payload) {
    wire::Fields p(payload);
    std::string approval = p.text("approval");
    if (!p.ok() || approval.empty()) return;
    if (approval == "quarantined") {
      log("hardware review: " + approval +
          ": the hardware reported differs from what was approved; this machine stays connected and gets no "
          "work until it is tested again or a reviewer has looked");
    } else {
      log("hardware review: " + approval);
    }
  }

  // ---- state ----

  Client& c_;
  Client::Shared& shared_;
  Strand strand_;
  std::shared_ptr<Mailbox> mailbox_;
  ContextPtr run_ctx_;
  ContextPtr conn_ctx_;
  uint64_t run_hook_ = 0;
  const Tuning tuning_;
  std::unique_ptr<ssl::context> tls_;  // outlives the socket that uses it
  std::unique_ptr<Socket> socket_;

  bool opened_ = false;
  bool open_timed_out_ = false;
  uint64_t write_gen_ = 0;
  bool write_timed_out_ = false;
  bool ended_ = false;
  bool refused_ = false;
  Error error_;

  std::deque<Outgoing> outgoing_;
  bool writing_ = false;
  bool closing_ = false;

  std::string topic_;
  uint64_t ref_ = 0;
  bool joined_ = false;
  bool busy_ = false;
  std::string running_id_;
  bool running_is_job_ = false;
  ContextPtr running_ctx_;
  std::string dropped_id_;
  std::string pending_reconcile_;
  nanoseconds readings_period_;
  std::optional<Clock::time_point> not_before_;
  bool gathering_ = false;
  std::vector<std::string> workload_names_;

  asio::steady_timer join_timer_;
  asio::steady_timer heartbeat_timer_;
  asio::steady_timer readings_timer_;
  asio::steady_timer write_timer_;
  asio::steady_timer open_timer_;
  std::map<const asio::steady_timer*, uint64_t> timer_gen_;

  struct Request {
    std::string id;
    ContextPtr ctx;
  };
  int slots_used_ = 0;
  uint64_t infer_seq_ = 0;
  std::map<uint64_t, Request> requests_;
  std::shared_ptr<OutputQueue> output_;
};

}  // namespace

common::Status Client::Run(const ContextPtr& ctx) {
  {
    std::lock_guard lock(shared_->life_mu);
    shared_->life = ctx;
  }
  const nanoseconds min_backoff = MinBackoff > nanoseconds(0) ? MinBackoff : std::chrono::seconds(1);
  const nanoseconds max_backoff = MaxBackoff > nanoseconds(0) ? MaxBackoff : std::chrono::seconds(60);
  nanoseconds b = min_backoff;
  std::function<double()> jitter = tuning.jitter;
  if (!jitter) {
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    jitter = [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
  }

  std::function<Clock::time_point()> now = tuning.clock;
  if (!now) now = [] { return Clock::now(); };

  asio::io_context ioc(1);
  while (true) {
    auto started = now();
    auto conn = std::make_shared<Connection>(*this, *shared_, ioc, ctx);
    conn->start();
    ioc.restart();
    while (true) {
      try {
        ioc.run();
        break;
      } catch (...) {  // thrown by a handler: that connection ends, the loop drains
        conn->crashed(std::current_exception());
      }
    }
    Error why = conn->error();
    bool refused = conn->refused();
    conn.reset();

    if (ctx->done()) return common::fail(ctx->reason());
    if (refused) return common::fail(kTokenRefused);
    if (now() - started > 2 * max_backoff) b = min_backoff;
    nanoseconds wait = wire::backoff_wait(b, jitter());
    if (Logf) {
      auto shown = std::chrono::round<std::chrono::milliseconds>(wait);
      Logf("connection lost (" + why.text + "); trying again in " + common::duration_text(shown));
    }
    if (ctx->wait_for(wait)) return common::fail(ctx->reason());
    b = std::min(2 * b, max_backoff);
  }
}

}  // namespace corvella_agent::link
