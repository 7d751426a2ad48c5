#include "agent/control/control.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <optional>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/rand.h>

#include "agent/common/files.h"
#include "agent/control/calls.h"

namespace corvella_agent::control {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

std::string to_json(const File& file) {
  nlohmann::ordered_json j;
  j["address"] = file.address;
  j["token"] = file.token;
  j["pid"] = file.pid;
  return dump(j);
}

std::string to_json(const Status& s) {
  nlohmann::ordered_json j;
  j["version"] = s.version;
  j["device_id"] = s.device_id;
  j["name"] = s.name;
  j["server"] = s.server;
  j["connected"] = s.connected;
  j["paused"] = s.paused;
  j["can_run_jobs"] = s.can_run_jobs;
  j["models"] = s.models;
  return dump(j);
}

Server::Server(std::string dir) : Server(std::move(dir), Limits{}) {}
Server::Server(std::string dir, Limits limits) : dir_(std::move(dir)), limits_(limits) {}
Server::~Server() = default;

void Server::Open() {
  bool marked = common::exists(mark());
  std::lock_guard lock(mu_);
  paused_ = marked;
}

bool Server::Paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

common::Status Server::set(bool paused) {
  // A pause and a resume asked at the same moment must not reach `on_pause` in the other order
  // than they changed the flag: the whole change, callback included, runs one at a time.
  std::lock_guard change(change_mu_);
  {
    std::lock_guard lock(mu_);
    if (paused_ == paused) return {};
    const std::string path = mark();
    if (paused) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return common::fail("open " + path + ": " + std::strerror(errno));
      if (::fchmod(fd, 0600) != 0) {
        std::string msg = "chmod " + path + ": " + std::strerror(errno);
        ::close(fd);
        return common::fail(msg);
      }
      ::close(fd);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return common::fail("remove " + path + ": " + std::strerror(errno));
    }
    paused_ = paused;
  }
  if (on_pause) on_pause(paused);
  return {};
}

namespace {

class Session;

// The serving side of `Run`: one io_context on one thread carries every connection. Only the
// calls themselves (which run the status and pause callbacks and may block) run on threads of
// their own, one per call in flight.
struct Hub {
  Server& server;
  const Server::Limits limits;
  std::optional<Calls> calls;  // once the address is known
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};  // accepting again after a failure such as running out of descriptors
  asio::steady_timer grace{io};  // calls in flight when stopping
  // Open connections, the one that has waited longest for its next request first.
  std::list<Session*> sessions;
  bool stopping = false;
  std::function<void()> on_stop;

  Hub(Server& s, Server::Limits l) : server(s), limits(l) {}

  void accept();
  void admit(tcp::socket socket);
  void stop();
  void log(const std::string& line) const {
    if (server.logf) server.logf(line);
  }
};

// One connection: reads a request's header, answers refusals at once, hands a call to a thread of
// its own and writes its answer, then waits for the next request or closes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Hub& hub, tcp::socket socket) : hub_(hub), socket_(std::move(socket)), timer_(hub.io) {
    place_ = hub_.sessions.insert(hub_.sessions.end(), this);
  }
  ~Session() {
    if (worker_.joinable()) worker_.join();
    unlist();
    if (hub_.stopping && hub_.sessions.empty()) hub_.grace.cancel();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Waiting for a request (none begun, or its header not complete): the connection may give way.
  bool idle() const { return state_ == State::waiting && !closed_; }

  // The first request's header time runs from the connection's start.
  void start() { read(); }

  // Ends the connection now; whatever waits on it finishes as cancelled.
  void close() {
    if (closed_) return;
    closed_ = true;
    unlist();
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  enum class State { waiting, calling, writing };

  void unlist() {
    if (place_ == hub_.sessions.end()) return;
    hub_.sessions.erase(place_);
    place_ = hub_.sessions.end();
  }

  // Between calls a connection waits without a time limit: the header's time starts with the
  // next request's first byte.
  void next() {
    state_ = State::waiting;
    hub_.sessions.splice(hub_.sessions.end(), hub_.sessions, place_);
    if (buffer_.size() > 0) return read();
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         if (!ec && !self->closed_) self->read();
                       });
  }

  void read() {
    const uint64_t round = ++round_;
    in_header_ = true;
    timed_out_ = false;
    timer_.expires_after(hub_.limits.header_time);
    timer_.async_wait([self = shared_from_this(), round](boost::system::error_code ec) {
      if (ec || round != self->round_ || !self->in_header_) return;
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);
    });
    parser_.emplace();
    prepare(*parser_, hub_.limits.header_bytes);
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec, size_t) {
                              self->on_header(ec);
                            });
  }

  void on_header(boost::system::error_code ec) {
    in_header_ = false;
    timer_.cancel();
    if (closed_) return;
    if (ec) {
      auto status = timed_out_ && ec == asio::error::operation_aborted
                        ? std::optional(http::status::request_timeout)
                        : refusal_for(ec);
      if (status) write(render(*status, "", 11, false, false), false);
      return;
    }
    const Request& req = parser_->get();
    if (auto refused = hub_.calls->refuse(req)) return answer(*refused);
    state_ = State::calling;
    call();
  }

  // The call runs on a thread of its own; its answer comes back to the connections' thread,
  // which joins the thread at once. The work guard keeps the io_context running until then.
  void call() {
    auto work = asio::make_work_guard(hub_.io);
    try {
      worker_ = std::thread([this, self = shared_from_this(), work = std::move(work)]() mutable {
        std::optional<Answer> a;
        // A call whose callback fails unexpectedly loses its connection, not the whole agent.
        try {
          a = hub_.calls->run(parser_->get());
        } catch (const std::exception& e) {
          hub_.log(std::string("a call to the control API failed: ") + e.what());
        } catch (...) {
          hub_.log("a call to the control API failed");
        }
        asio::post(hub_.io, [self = std::move(self), a = std::move(a)] { self->answered(a); });
        work.reset();
      });
    } catch (const std::system_error&) {
      close();  // no thread to be had now: this connection ends, the next may fare better
    }
  }

  void answered(const std::optional<Answer>& a) {
    worker_.join();
    if (closed_) return;
    if (!a) return close();
    answer(*a);
  }

  void answer(const Answer& a) {
    const Request& req = parser_->get();
    bool keep = keeps(*parser_, a.status) && !hub_.stopping;
    write(render(a.status, a.body, req.version(), keep, req.method() == http::verb::head), keep);
  }

  void write(std::string bytes, bool keep) {
    state_ = State::writing;
    out_ = std::move(bytes);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), keep](boost::system::error_code ec, size_t) {
                        if (self->closed_) return;
                        if (ec || !keep || self->hub_.stopping) return self->close();
                        self->next();
                      });
  }

  Hub& hub_;
  tcp::socket socket_;
  asio::steady_timer timer_;  // the header's time limit
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string out_;
  std::thread worker_;
  std::list<Session*>::iterator place_;
  State state_ = State::waiting;
  uint64_t round_ = 0;  // which header read the timer belongs to
  bool in_header_ = false;
  bool timed_out_ = false;
  bool closed_ = false;
};

void Hub::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (!ec) {
      admit(std::move(socket));
      return accept();
    }
    // Out of descriptors or memory: try again a little later instead of spinning.
    retry.expires_after(std::chrono::milliseconds(50));
    retry.async_wait([this](boost::system::error_code ec) {
      if (!ec && !stopping) accept();
    });
  });
}

// At the cap, the connection that has waited longest for a request gives way; when every
// connection is in a call, the new one is closed instead.
void Hub::admit(tcp::socket socket) {
  if (sessions.size() >= limits.connections) {
    auto oldest = std::find_if(sessions.begin(), sessions.end(), [](Session* s) { return s->idle(); });
    if (oldest == sessions.end()) return;
    (*oldest)->close();
  }
  std::make_shared<Session>(*this, std::move(socket))->start();
}

// Stops accepting and closes the connections that wait for a request; calls in flight get the
// grace period to finish, then whatever is left is closed too.
void Hub::stop() {
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  if (on_stop) on_stop();
  std::vector<Session*> all(sessions.begin(), sessions.end());
  for (Session* s : all)
    if (s->idle()) s->close();
  if (sessions.empty()) return;
  grace.expires_after(limits.shutdown_grace);
  grace.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    std::vector<Session*> left(sessions.begin(), sessions.end());
    for (Session* s : left) s->close();
  });
}

}  // namespace

common::Status Server::Run(const common::ContextPtr& ctx, std::function<void(const File&)> ready) {
  if (auto ok = common::make_dirs(dir_, 0700); !ok) return ok;

  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) return common::fail("no random bytes for the token");
  File f;
  f.token = hex(random, sizeof random);
  f.pid = ::getpid();

  Hub hub(*this, limits_);
  boost::system::error_code ec;
  tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  hub.acceptor.open(where.protocol(), ec);
  if (!ec) hub.acceptor.bind(where, ec);
  if (!ec) hub.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::fail("listen tcp 127.0.0.1:0: " + ec.message());
  f.address = "127.0.0.1:" + std::to_string(hub.acceptor.local_endpoint().port());
  hub.calls.emplace(*this, f.address, f.token);

  if (auto ok = common::write_file_atomic(file(), to_json(f), 0600); !ok) {
    hub.acceptor.close(ec);
    return ok;
  }
  // The file names a listener that is about to close: it goes when the stop begins.
  hub.on_stop = [path = file()] { ::unlink(path.c_str()); };
  if (ready) ready(f);

  std::thread waiter([&hub, ctx] {
    ctx->wait();
    asio::post(hub.io, [&hub] { hub.stop(); });
  });
  hub.accept();
  // The io_context runs until the stop has closed every connection and every call in flight has
  // come back: nothing of the connections outlives `Run`.
  for (;;) {
    try {
      hub.io.run();
      break;
    } catch (const std::exception& e) {
      hub.log(std::string("the control API failed: ") + e.what());
    } catch (...) {
      hub.log("the control API failed");
    }
  }
  waiter.join();
  return {};
}

}  // namespace corvella_agent::control
