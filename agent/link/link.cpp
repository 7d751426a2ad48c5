#include "agent/link/link.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <list>
#include <pthread.h>
#include <openssl/rand.h>
#include <random>
#include <thread>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent/common/text.h"
#include "agent/common/wakeup.h"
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
// One thread runs a connection's io_context, so its executor serializes the loop's handlers by
// itself: a post from another thread costs one queue operation, not a strand's as well.
using Strand = asio::io_context::executor_type;
using ordered = nlohmann::ordered_json;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------------------------
// The threads that run the link's work off the loop.

// Threads that are kept and reused: a piece of work goes to a thread that waits for one, and a new
// thread starts only when every thread is busy. Their number is the most pieces of work that ever
// ran at once (bounded by the link's limits), not the number of pieces run.
class Workers {
 public:
  ~Workers() { stop(); }

  void run(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else {
      threads_.emplace_back([this] { serve(); });
    }
  }

  // Ends the threads once the work queued has run.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  std::size_t threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  void serve() {
    ::pthread_setname_np(::pthread_self(), "link-work");
    std::unique_lock lock(mu_);
    while (true) {
      while (queue_.empty() && !stopping_) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (queue_.empty()) return;
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();  // every piece of work catches its own faults
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::list<std::thread> threads_;
};

// State shared between the client and the threads it starts.
struct Client::Shared {
  std::mutex side_mu;  // the side lock: guards the two counters only
  int sessions = 0;
  int deleting = 0;

  std::mutex life_mu;
  ContextPtr life;
  std::function<void(std::string_view where)> crashed;

  std::mutex workers_mu;
  std::condition_variable workers_cv;
  int workers = 0;
  Workers pool;

  ContextPtr life_context() {
    std::lock_guard lock(life_mu);
    if (!life) life = common::Context::background();
    return life;
  }

  // Tells the owner of a fault that ended one piece of work; called inside the catch block, so
  // that the fault being handled can be read.
  void report(std::string_view where) {
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lock(life_mu);
      fn = crashed;
    }
    if (!fn) return;
    try {
      fn(where);
    } catch (...) {  // a report that fails changes nothing
    }
  }

  // Runs `fn`, a short piece of work, on one of the kept threads; a fault in it is reported and
  // ends only that piece.
  void work(std::string_view where, std::function<void()> fn) { start(where, std::move(fn), false); }
  // Runs `fn`, which may last as long as the agent, on a thread of its own.
  void spawn(std::string_view where, std::function<void()> fn) { start(where, std::move(fn), true); }

  void wait_workers() {
    std::unique_lock lock(workers_mu);
    workers_cv.wait(lock, [&] { return workers == 0; });
  }

 private:
  void start(std::string_view where, std::function<void()> fn, bool own_thread) {
    {
      std::lock_guard lock(workers_mu);
      ++workers;
    }
    auto body = [this, where = std::string(where), fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        report(where);
      }
      fn = nullptr;  // what it holds goes before the client may end
      std::lock_guard lock(workers_mu);
      --workers;
      workers_cv.notify_all();
    };
    if (own_thread) {
      std::thread([body = std::move(body)]() mutable {
        ::pthread_setname_np(::pthread_self(), "link-side");
        body();
      }).detach();
    } else {
      pool.run(std::move(body));
    }
  }
};

Client::Client() : shared_(std::make_shared<Shared>()) {}

Client::~Client() {
  shared_->wait_workers();
  shared_->pool.stop();
}

bool Client::start_side(Side counter, int limit, std::function<void(const ContextPtr& life)> body) {
  auto shared = shared_;
  {
    std::lock_guard lock(shared->life_mu);
    shared->crashed = Crashed;
  }
  {
    std::lock_guard lock(shared->side_mu);
    int& n = counter == Side::sessions ? shared->sessions : shared->deleting;
    if (n >= limit) return false;
    ++n;
  }
  ContextPtr life = shared->life_context();
  auto where = counter == Side::sessions ? "link session" : "link volume deletion";
  shared->spawn(where, [shared, counter, life, body = std::move(body)] {
    struct Count {  // counted down on every way out of the body
      Shared& s;
      Side counter;
      ~Count() {
        std::lock_guard lock(s.side_mu);
        int& n = counter == Side::sessions ? s.sessions : s.deleting;
        --n;
      }
    } count{*shared, counter};
    body(life);
  });
  return true;
}

int Client::side_count(Side counter) const {
  std::lock_guard lock(shared_->side_mu);
  return counter == Side::sessions ? shared_->sessions : shared_->deleting;
}

std::size_t Client::worker_threads() const { return shared_->pool.threads(); }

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

// The layer under the WebSocket through which every byte written goes. A write only appends to the
// outgoing bytes and completes at once; one send at a time carries everything appended so far.
// So the link's own batches of frames and the frames the WebSocket writes by itself (the upgrade,
// an answer to a ping, the close) stay whole and in order, and frames that are ready together
// leave in one send.
template <class Next>
class Batched {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit Batched(Args&&... args) : next_(std::forward<Args>(args)...), drained_(next_.get_executor()) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          beast::error_code ec = failed_;
          std::size_t n = 0;
          if (!ec) {
            for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
              asio::const_buffer piece(*it);
              out_.append(static_cast<const char*>(piece.data()), piece.size());
              n += piece.size();
            }
            send();
          }
          asio::post(get_executor(), asio::append(std::move(handler), ec, n));
        },
        token, buffers);
  }

  // The bytes waiting to be sent; whole frames may be appended here directly.
  std::string& outgoing() { return out_; }

  // Sends what waits, unless a send is under way (what waits then follows it).
  void send() {
    if (sending_ || out_.empty() || failed_) return;
    sending_ = true;
    on_wire_.swap(out_);
    asio::async_write(next_, asio::buffer(on_wire_), [this](beast::error_code ec, std::size_t) {
      sending_ = false;
      on_wire_.clear();
      if (ec) {
        failed_ = ec;
        out_.clear();
      } else {
        send();
      }
      if (!sending_) drained_.cancel();
    });
  }

  bool sending() const { return sending_; }

  // Completes when everything appended so far has been sent, or a send has failed.
  asio::awaitable<beast::error_code> drained() {
    send();
    while (sending_ && !failed_) {
      drained_.expires_at(asio::steady_timer::time_point::max());
      co_await drained_.async_wait(kAwait);
    }
    co_return failed_;
  }

 private:
  Next next_;
  std::string out_;      // appended, not yet handed to the socket
  std::string on_wire_;  // the send under way
  bool sending_ = false;
  beast::error_code failed_;
  asio::steady_timer drained_;  // never expires: cancelled when a send ends
};

template <class Next>
void teardown(beast::role_type role, Batched<Next>& s, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, Batched<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

class Socket {
 public:
  virtual ~Socket() = default;
  // Opens the connection; on a refused upgrade `status` holds the HTTP status.
  virtual asio::awaitable<beast::error_code> open(const Target& t, int& status) = 0;
  virtual asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer) = 0;
  // Where whole frames are appended to be sent; `send` starts sending them, `sending` tells whether
  // a send is under way, `drained` completes when everything appended is out.
  virtual std::string& outgoing() = 0;
  virtual void send() = 0;
  virtual bool sending() const = 0;
  virtual asio::awaitable<beast::error_code> drained() = 0;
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
    beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true), cec);
    if constexpr (requires { ws_.next_layer().next_layer().native_handle(); }) {
      auto& tls = ws_.next_layer().next_layer();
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

  std::string& outgoing() override { return ws_.next_layer().outgoing(); }
  void send() override { ws_.next_layer().send(); }
  bool sending() const override { return ws_.next_layer().sending(); }
  asio::awaitable<beast::error_code> drained() override { return ws_.next_layer().drained(); }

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

using PlainWs = websocket::stream<Batched<beast::tcp_stream>>;
using TlsWs = websocket::stream<Batched<beast::ssl_stream<beast::tcp_stream>>>;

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

class Answer;

// Answers with something ready, handed from the streaming threads to the loop. The first one
// handed after the loop has taken the rest wakes the loop, with no lock held: a loop woken on the
// waker's processor then finds nothing locked by the thread it has just put aside (a post to the
// loop's executor wakes it while holding the executor's own lock, and each piece that came alone
// cost two more context switches that way).
struct Handoff {
  Handoff() {
    if (wakeup.fd() < 0) throw std::runtime_error("no eventfd for the link's loop");
  }

  const common::Wakeup wakeup;

  // False once the connection has ended.
  bool hand(std::shared_ptr<Answer> answer) {
    bool first;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      first = ready_.empty();
      ready_.push_back(std::move(answer));
    }
    if (first) wakeup.wake();
    return true;
  }

  // The loop, woken: everything handed so far, put after `out`'s own in the order it was handed.
  void take(std::vector<std::shared_ptr<Answer>>& out) {
    wakeup.drain();
    std::lock_guard lock(mu_);
    std::move(ready_.begin(), ready_.end(), std::back_inserter(out));
    ready_.clear();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Answer>> ready_;
  bool closed_ = false;
};

// One inference's answer on its way to the loop: a small window of pieces and, last, the final
// answer. The streaming callback's thread fills it and waits only for room in its own window; the
// loop is told once when the answer goes from nothing ready to something ready, takes everything
// ready in one go, and wakes that one thread.
class Answer {
 public:
  Answer(uint64_t seq, std::string id, ContextPtr ctx, std::size_t window)
      : seq(seq), id(std::move(id)), ctx(std::move(ctx)), window_(window) {}

  const uint64_t seq;
  const std::string id;
  const ContextPtr ctx;

  // Puts one piece (a whole "infer_chunk" payload: the concatenation of `parts`) in the window,
  // waiting for room unless the request is cancelled first (false then). `tell` is set when the
  // loop must be told.
  bool put(std::initializer_list<std::string_view> parts, bool& tell) {
    std::unique_lock lock(mu_);
    while (ends_.size() >= window_ && !cancelled_) {
      waiting_ = true;
      room_.wait(lock);
    }
    waiting_ = false;
    if (cancelled_) return false;
    for (auto p : parts) bytes_.append(p);
    ends_.push_back(bytes_.size());
    tell = !told_;
    told_ = true;
    return true;
  }

  // Puts the final answer (a whole "infer_result" payload); `tell` as for `put`.
  void finish(std::string payload, bool& tell) {
    std::lock_guard lock(mu_);
    final_ = std::move(payload);
    tell = !told_;
    told_ = true;
  }

  // Wakes a callback that waits for room: the request was cancelled.
  void cancelled() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    room_.notify_one();
  }

  // Takes everything ready (the loop): the pieces' bytes one after the other and where each ends.
  // The buffers given are taken in exchange and emptied, so that their room serves again.
  void take(std::string& bytes, std::vector<std::size_t>& ends, std::optional<std::string>& final) {
    std::lock_guard lock(mu_);
    bytes.swap(bytes_);
    ends.swap(ends_);
    bytes_.clear();
    ends_.clear();
    final = std::move(final_);
    final_.reset();
    told_ = false;
    if (waiting_) room_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable room_;
  std::string bytes_;               // the pieces ready, one after the other
  std::vector<std::size_t> ends_;  // where each piece ends in `bytes_`
  std::optional<std::string> final_;
  std::size_t window_;
  bool told_ = false;     // the loop has been told and has not taken yet
  bool waiting_ = false;  // the callback waits for room
  bool cancelled_ = false;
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
        strand_(ioc.get_executor()),
        mailbox_(std::make_shared<Mailbox>(strand_)),
        handoff_(std::make_shared<Handoff>()),
        handoff_wait_(strand_, ::dup(handoff_->wakeup.fd())),
        run_ctx_(std::move(run_ctx)),
        conn_ctx_(common::Context::with_cancel(run_ctx_)),
        tuning_(client.tuning),
        join_timer_(strand_),
        heartbeat_timer_(strand_),
        readings_timer_(strand_),
        write_timer_(strand_),
        open_timer_(strand_) {
    topic_ = "device:" + c_.DeviceID;
    chunk_head_ = "\"," + wire::json_text(topic_) + ",\"infer_chunk\",";
    result_head_ = "\"," + wire::json_text(topic_) + ",\"infer_result\",";
    readings_period_ = tuning_.readings_period;
    for (auto& [name, w] : c_.Workloads) workload_names_.push_back(name);
    std::sort(workload_names_.begin(), workload_names_.end());
  }

  // The completion of the loop's coroutines.
  auto on_crash() {
    return [self = shared_from_this()](std::exception_ptr e) {
      if (e) self->crashed(e);
    };
  }

  void start() {
    watch_handoff();
    asio::co_spawn(strand_, main(), on_crash());
  }

  // A callback or a frame that threw inside the loop ends this connection (and so never leaves it
  // without its reader, nor escapes `Run`); the next connection starts from nothing.
  void crashed(std::exception_ptr e) {
    std::string what = "an unknown fault";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
      shared_.report("link");
    } catch (...) {
      shared_.report("link");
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

  // ---- writing: one batch in flight ----
  //
  // Frames are queued as their texts (the loop's own frames) or wait in the windows of the
  // streamed answers. When no batch is in flight the writer takes everything that is ready, in the
  // order it became ready, and sends it as one batch of WebSocket messages, one message a frame.

  std::string next_ref() { return std::to_string(++ref_); }

  // Queues a frame; gives its ref.
  std::string send(const wire::Frame& f) {
    if (ended_) return f.ref;
    outgoing_.push_back(wire::encode(f));
    kick_writer();
    return f.ref;
  }

  // An event on the device topic.
  std::string send_event(const std::string& event, const std::string& payload) {
    return send({"1", next_ref(), topic_, event, payload});
  }

  void kick_writer() {
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(strand_, writer(), on_crash());
  }

  // Appends one text message, masked as a client's frames are, to `out`; the text is the
  // concatenation of `parts`.
  static void append_message(std::string& out, std::initializer_list<std::string_view> parts,
                             const unsigned char* mask) {
    std::size_t len = 0;
    for (auto p : parts) len += p.size();
    out += static_cast<char>(0x81);  // final, text
    if (len < 126) {
      out += static_cast<char>(0x80 | len);
    } else if (len < 65536) {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(len >> 8);
      out += static_cast<char>(len & 0xff);
    } else {
      out += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xff);
    }
    out.append(reinterpret_cast<const char*>(mask), 4);
    std::size_t at = out.size();
    for (auto p : parts) out.append(p);
    // Masked eight bytes at a time: the key twice over.
    unsigned char* d = reinterpret_cast<unsigned char*>(out.data() + at);
    uint64_t key;
    std::memcpy(&key, mask, 4);
    std::memcpy(reinterpret_cast<unsigned char*>(&key) + 4, mask, 4);
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      uint64_t word;
      std::memcpy(&word, d + i, 8);
      word ^= key;
      std::memcpy(d + i, &word, 8);
    }
    for (; i < len; ++i) d[i] ^= mask[i & 3];
  }

  // Takes everything ready into `out`; gives the number of messages.
  std::size_t take_batch(std::string& out) {
    std::size_t count = outgoing_.size();
    for (const auto& text : outgoing_) append_message(out, {text}, next_mask());
    outgoing_.clear();
    std::vector<std::shared_ptr<Answer>> ready;
    ready.swap(ready_);
    for (auto& answer : ready) {
      std::optional<std::string> final;
      answer->take(taken_bytes_, taken_ends_, final);
      std::string_view bytes = taken_bytes_;
      std::size_t from = 0;
      for (std::size_t end : taken_ends_) {
        append_message(out, {R"(["1",")", next_ref_text(), chunk_head_, bytes.substr(from, end - from), "]"},
                       next_mask());
        from = end;
      }
      count += taken_ends_.size();
      taken_bytes_.clear();
      taken_ends_.clear();
      if (final) {
        append_message(out, {R"(["1",")", next_ref_text(), result_head_, *final, "]"}, next_mask());
        infer_done(*answer);
        ++count;
      }
    }
    ready.clear();
    if (ready_.empty()) ready_.swap(ready);  // keeps the room
    return count;
  }

  // The next ref as text, valid until the next call.
  std::string_view next_ref_text() {
    auto [end, ec] = std::to_chars(ref_text_, ref_text_ + sizeof ref_text_, ++ref_);
    return {ref_text_, static_cast<std::size_t>(end - ref_text_)};
  }

  // The masking key of the next frame: four bytes of a block drawn from the system's random source.
  const unsigned char* next_mask() {
    if (mask_at_ + 4 > masks_.size()) {
      masks_.resize(4096);
      if (RAND_bytes(masks_.data(), static_cast<int>(masks_.size())) != 1) {
        throw std::runtime_error("no random bytes for the frames' masks");
      }
      mask_at_ = 0;
    }
    const unsigned char* m = masks_.data() + mask_at_;
    mask_at_ += 4;
    return m;
  }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    while (!ended_) {
      std::string& out = socket_->outgoing();
      if (take_batch(out) == 0) break;
      socket_->send();
      // A batch that the socket took at once has completed by the next turn of the loop; only one
      // still under way is guarded (it and whatever the socket held before it).
      co_await asio::post(strand_, asio::use_awaitable);
      bool guarded = socket_->sending();
      if (guarded) guard_write();
      beast::error_code ec = co_await socket_->drained();
      bool timed_out = write_timed_out_;
      if (guarded) unguard_write();
      if (ended_) break;
      if (ec) {
        end(Error(timed_out ? "could not write within " + common::duration_text(tuning_.write_limit)
                            : "could not write: " + error_text(ec)),
            false);
        break;
      }
    }
    writing_ = false;
    if (closing_) {
      // The closing exchange, within the write limit.
      guard_write();
      co_await socket_->close_normal("agent stopping");
      unguard_write();
      socket_->close_now();
    }
  }

  // A batch (or the closing exchange) that takes longer than the write limit closes the socket.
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
    handoff_->close();
    beast::error_code ignored;
    handoff_wait_.close(ignored);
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
    ready_.clear();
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
    if (!c_.ReadingsWait) {
      link::Readings r;
      try {
        if (c_.Readings) r = c_.Readings();
      } catch (...) {  // the readings go out without what the callback would have given
        shared_.report("link readings");
      }
      return readings_gathered(r);
    }
    gathering_ = true;
    auto fn = c_.Readings;
    auto mailbox = mailbox_;
    std::weak_ptr<Connection> weak = shared_from_this();
    auto* shared = &shared_;
    shared_.work("link readings", [fn, mailbox, weak, shared] {
      link::Readings r;
      if (fn) {
        try {
          r = fn();
        } catch (...) {  // the readings go out without what the callback would have given
          shared->report("link readings");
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
      auto* shared = &shared_;
      shared_.work("link hardware report", [fn, ctx, mailbox, weak, shared] {
        std::optional<std::string> report;
        try {
          report = compact(fn(ctx));
        } catch (...) {  // no hardware report on this connection; the model report still follows
          shared->report("link hardware report");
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
    auto* shared = &shared_;
    shared_.work("link task", [workload, ctx, id, input, mailbox, weak, shared] {
      common::Result<ordered> result = common::fail("the task failed");
      try {
        nlohmann::json value = input.empty() ? nlohmann::json() : nlohmann::json::parse(input, nullptr, false);
        auto r = workload(ctx, value);
        if (r) result = *r;
        else result = std::unexpected(r.error());
      } catch (const std::exception& e) {
        shared->report("link task");
        result = common::fail(std::string("the task failed: ") + e.what());
      } catch (...) {
        shared->report("link task");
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
    auto* shared = &shared_;
    shared_.work("link job", [job, ctx, id, envelope, mailbox, weak, shared] {
      try {
        job(ctx, id, envelope);
      } catch (...) {
        shared->report("link job");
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

  // The payload of "infer_result"; a body that is not JSON goes as null.
  static std::string result_payload(const std::string& id, int status, const std::string& body) {
    std::string b = wire::valid_json(body) ? std::string(common::trim(body)) : "null";
    return R"({"id":)" + wire::json_text(id) + R"(,"status":)" + std::to_string(status) + R"(,"body":)" + b + "}";
  }

  void send_infer_result(const std::string& id, int status, const std::string& body) {
    send_event("infer_result", result_payload(id, status, body));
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
    auto answer = std::make_shared<Answer>(seq, id, ctx, static_cast<std::size_t>(std::max(1, tuning_.infer_window)));
    requests_.emplace(seq, answer);
    std::weak_ptr<Answer> weak_answer = answer;
    ctx->on_cancel([weak_answer] {
      if (auto a = weak_answer.lock()) a->cancelled();
    });

    auto infer = c_.Infer;
    auto infer_stream = stream ? c_.InferStream : nullptr;
    auto conn_ctx = conn_ctx_;
    auto* shared = &shared_;
    // Tells the loop that the answer has something ready; false once the connection has ended.
    auto handoff = handoff_;
    auto tell_loop = [handoff, answer] { return handoff->hand(answer); };
    shared_.work("link inference", [=] {
      InferAnswer result;
      try {
        if (infer_stream) {
          const std::string head = R"({"id":)" + wire::json_text(id) + R"(,"data":)";
          Emit emit([&](const std::string& chunk, bool checked) -> common::Status {
            auto stopped = [&] { return common::fail(ctx->reason().empty() ? "context canceled" : ctx->reason()); };
            if (ctx->done()) return stopped();
            // A checked piece too short to nest deeper than the scanner takes needs no second look.
            bool raw = (checked && chunk.size() < 2 * wire::kMaxDepth) || wire::valid_json(chunk);
            std::string text = raw ? std::string() : wire::json_text(chunk);
            bool tell = false;
            if (!answer->put({head, raw ? common::trim(chunk) : std::string_view(text), "}"}, tell)) return stopped();
            if (tell && !tell_loop()) return stopped();
            return {};
          });
          result = infer_stream(ctx, model, body, emit);
        } else {
          result = infer(ctx, model, body);
        }
      } catch (...) {
        shared->report("link inference");
        result = {500, agent_error_body("the model call failed")};
      }
      if (conn_ctx->done()) return;  // the connection has ended: nothing more is sent
      bool tell = false;
      answer->finish(result_payload(id, result.status, result.body), tell);
      if (tell) tell_loop();
    });
  }

  // Waits for the streaming threads to hand answers over; runs from the start to the end of the
  // connection.
  void watch_handoff() {
    handoff_wait_.async_wait(asio::posix::descriptor_base::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_) return;
      self->handoff_->take(self->ready_);
      if (!self->ready_.empty()) self->kick_writer();
      self->watch_handoff();
    });
  }

  // The final answer has been taken: the request's slot is free again.
  void infer_done(Answer& answer) {
    --slots_used_;
    answer.ctx->cancel();
    requests_.erase(answer.seq);
  }

  void on_infer_cancel(const std::string& payload) {
    wire::Fields p(payload);
    std::string id = p.text("id");
    if (!p.ok()) return;
    // Every running request under that id: two requests that share an id never cancel each
    // other's answers, only the service's cancel reaches both.
    for (auto& [seq, answer] : requests_) {
      if (answer->id == id) answer->ctx->cancel();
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
  std::shared_ptr<Handoff> handoff_;
  asio::posix::stream_descriptor handoff_wait_;  // the loop's watch on the hand-off's eventfd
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

  std::vector<std::string> outgoing_;  // the loop's own frames, whole, waiting for the writer
  bool writing_ = false;
  bool closing_ = false;

  std::string topic_;
  uint64_t ref_ = 0;
  char ref_text_[24];
  std::string taken_bytes_;               // the pieces taken from one answer, kept for their room
  std::vector<std::size_t> taken_ends_;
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

  int slots_used_ = 0;
  uint64_t infer_seq_ = 0;
  std::map<uint64_t, std::shared_ptr<Answer>> requests_;
  std::vector<std::shared_ptr<Answer>> ready_;  // answers with something to send, in that order
  std::string chunk_head_;   // what follows the ref in an "infer_chunk" frame, up to its payload
  std::string result_head_;  // the same for "infer_result"
  std::vector<unsigned char> masks_;  // masking keys not used yet, from `mask_at_` on
  std::size_t mask_at_ = 0;
};

}  // namespace

common::Status Client::Run(const ContextPtr& ctx) {
  {
    std::lock_guard lock(shared_->life_mu);
    shared_->life = ctx;
    shared_->crashed = Crashed;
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
    std::shared_ptr<Connection> conn;
    try {
      conn = std::make_shared<Connection>(*this, *shared_, ioc, ctx);
    } catch (const std::exception& e) {  // no descriptor left for its loop: tried again later
      if (Logf) Logf(std::string("could not start a connection (") + e.what() + ")");
      if (ctx->wait_for(max_backoff)) return common::fail(ctx->reason());
      continue;
    }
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
