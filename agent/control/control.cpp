#include "agent/control/control.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "agent/common/files.h"

namespace corvella_agent::control {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kForeign = "this is for the desktop app on this computer";
constexpr const char* kNoKey = "the key in control.json is needed";
constexpr const char* kNoCall = "no such call";
constexpr const char* kNotSaved = "the change could not be saved on this computer";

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

// Equal length and equal bytes; the bytes are compared without an early exit.
bool same_secret(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::string_view sv(beast::string_view v) { return {v.data(), v.size()}; }

struct Answer {
  http::status status = http::status::ok;
  std::string body;
};

Answer problem(http::status status, const std::string& message) {
  nlohmann::ordered_json j = {{"error", message}};
  return {status, dump(j) + "\n"};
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

// The listening side of `run`: accepts connections and serves each on a thread of its own.
struct Server::Listener {
  // One accepted connection. Its socket is used only by its own thread; other threads reach it
  // by posting to its io_context or, at the very end, by shutting the descriptor down under `mu`.
  struct Conn {
    asio::io_context io;
    tcp::socket socket{io};
    std::mutex mu;
    bool closed = false;
    bool reading = false;  // waiting for a request's header (touched only on the conn's thread)
    std::atomic<bool> finished{false};
    std::thread thread;

    void close() {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      boost::system::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
    void force_shutdown() {
      std::lock_guard lock(mu);
      if (!closed) ::shutdown(socket.native_handle(), SHUT_RDWR);
    }
  };

  Server& server;
  std::string address;
  std::string expected;  // "Bearer " and the token
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::mutex conns_mu;
  std::list<std::shared_ptr<Conn>> conns;
  std::atomic<bool> stopping{false};

  Listener(Server& s) : server(s) {}

  Answer handle(const http::request<http::empty_body>& req) {
    // Host, then token, then route.
    size_t hosts = 0;
    bool host_ok = false;
    for (auto range = req.equal_range(http::field::host); range.first != range.second;
         ++range.first) {
      ++hosts;
      host_ok = sv(range.first->value()) == address;
    }
    bool origin = false;
    for (auto range = req.equal_range(http::field::origin); range.first != range.second;
         ++range.first)
      if (!range.first->value().empty()) origin = true;
    if (hosts != 1 || !host_ok || origin) return problem(http::status::forbidden, kForeign);

    auto auth = req.find(http::field::authorization);
    std::string_view given = auth == req.end() ? std::string_view() : sv(auth->value());
    if (!same_secret(given, expected)) return problem(http::status::unauthorized, kNoKey);

    std::string_view target = sv(req.target());
    std::string_view path = target.substr(0, target.find('?'));
    if (req.method() == http::verb::post && (path == "/v1/pause" || path == "/v1/resume")) {
      if (auto ok = server.set(path == "/v1/pause"); !ok) {
        if (server.logf) server.logf("could not remember the pause: " + ok.error().text);
        return problem(http::status::internal_server_error, kNotSaved);
      }
    } else if (!(req.method() == http::verb::get && path == "/v1/status")) {
      return problem(http::status::not_found, kNoCall);
    }

    Status s;
    if (server.status) s = server.status();
    s.paused = server.Paused();
    return {http::status::ok, to_json(s) + "\n"};
  }

  static void write_answer(Conn& c, const Answer& a, unsigned version, bool keep_alive,
                           bool head, boost::system::error_code& ec) {
    http::response<http::string_body> res{a.status, version};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = a.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    if (head) {  // the answer to HEAD carries the length but no body
      http::response_serializer<http::string_body> sr{res};
      http::write_header(c.socket, sr, ec);
      return;
    }
    http::write(c.socket, res, ec);
  }

  // An answer made before any handler ran (bad request, header too slow or too large): a bare
  // status line, then the connection closes.
  static void write_refusal(Conn& c, http::status status) {
    http::response<http::empty_body> res{status, 11};
    res.keep_alive(false);
    res.content_length(0);
    boost::system::error_code ec;
    http::write(c.socket, res, ec);
  }

  // Waits, without a time limit, until the client sends something more or closes: a connection
  // kept open between calls is not cut. False when the wait was ended by a shutdown or a failure.
  static bool wait_for_more(Conn& c) {
    boost::system::error_code wait_ec;
    c.reading = true;
    c.socket.async_wait(tcp::socket::wait_read,
                        [&](boost::system::error_code ec) { wait_ec = ec; });
    c.io.restart();
    c.io.run();
    c.reading = false;
    return !wait_ec;
  }

  void serve(Conn& c) {
    beast::flat_buffer buffer;
    // The header's time limit runs from the connection's start for its first request, and from
    // the first byte of each later one.
    bool first = true;
    while (!stopping) {
      if (!first && buffer.size() == 0 && (!wait_for_more(c) || stopping)) return;
      first = false;
      http::request_parser<http::empty_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(server.limits_.header_bytes));
      boost::system::error_code read_ec;
      bool too_slow = false;
      bool read_done = false;
      asio::steady_timer timer(c.io, server.limits_.header_time);
      timer.async_wait([&](boost::system::error_code ec) {
        if (ec || read_done) return;
        too_slow = true;
        boost::system::error_code ignored;
        c.socket.cancel(ignored);
      });
      c.reading = true;
      http::async_read_header(c.socket, buffer, parser,
                              [&](boost::system::error_code ec, size_t) {
                                read_ec = ec;
                                read_done = true;
                                timer.cancel();
                              });
      c.io.restart();
      c.io.run();
      c.reading = false;
      if (too_slow) {
        write_refusal(c, http::status::request_timeout);
        return;
      }
      if (read_ec == http::error::header_limit) {
        write_refusal(c, http::status::request_header_fields_too_large);
        return;
      }
      if (read_ec == http::error::end_of_stream || read_ec == asio::error::eof ||
          read_ec == asio::error::operation_aborted || read_ec == asio::error::connection_reset ||
          read_ec == asio::error::bad_descriptor || read_ec == asio::error::not_connected)
        return;
      if (read_ec) {
        write_refusal(c, http::status::bad_request);
        return;
      }
      auto& req = parser.get();
      Answer a = handle(req);
      // A body is never read: a request that has one ends the connection after its answer.
      bool keep_alive = req.keep_alive() && parser.is_done() && !stopping;
      boost::system::error_code ec;
      write_answer(c, a, req.version(), keep_alive, req.method() == http::verb::head, ec);
      if (ec || !keep_alive) return;
    }
  }

  void start_conn(tcp::socket accepted) {
    auto c = std::make_shared<Conn>();
    boost::system::error_code ec;
    auto fd = accepted.release(ec);
    if (ec) return;
    c->socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    std::lock_guard lock(conns_mu);
    // Join the threads of connections that have ended.
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->finished) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    try {
      c->thread = std::thread([this, c] {
        // A call whose callback fails unexpectedly loses its connection, not the whole agent.
        try {
          serve(*c);
        } catch (const std::exception& e) {
          if (server.logf) server.logf(std::string("a call to the control API failed: ") + e.what());
        } catch (...) {
          if (server.logf) server.logf("a call to the control API failed");
        }
        c->close();
        c->finished = true;
      });
    } catch (const std::system_error&) {
      return;  // no thread to be had now: this connection is closed, the next may fare better
    }
    conns.push_back(c);
  }

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) {
        start_conn(std::move(s));
        accept();
        return;
      }
      // Out of descriptors or memory: try again a little later instead of spinning.
      auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
      t->async_wait([this, t](boost::system::error_code) { accept(); });
    });
  }

  // Stops accepting, closes idle connections, lets calls in flight finish within the grace
  // period, then cuts whatever is left. Threads are joined by `join`.
  void shut_down() {
    stopping = true;
    std::list<std::shared_ptr<Conn>> all;
    {
      std::lock_guard lock(conns_mu);
      all = conns;
    }
    for (auto& c : all) {
      asio::post(c->io, [c] {
        if (c->reading) {
          boost::system::error_code ignored;
          c->socket.cancel(ignored);
        }
      });
    }
    auto deadline = std::chrono::steady_clock::now() + server.limits_.shutdown_grace;
    for (auto& c : all) {
      while (!c->finished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& c : all)
      if (!c->finished) c->force_shutdown();
  }

  void join() {
    std::lock_guard lock(conns_mu);
    for (auto& c : conns)
      if (c->thread.joinable()) c->thread.join();
    conns.clear();
  }
};

common::Status Server::Run(const common::ContextPtr& ctx, std::function<void(const File&)> ready) {
  if (auto ok = common::make_dirs(dir_, 0700); !ok) return ok;

  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) return common::fail("no random bytes for the token");
  File f;
  f.token = hex(random, sizeof random);
  f.pid = ::getpid();

  Listener l(*this);
  boost::system::error_code ec;
  tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  l.acceptor.open(where.protocol(), ec);
  if (!ec) l.acceptor.bind(where, ec);
  if (!ec) l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::fail("listen tcp 127.0.0.1:0: " + ec.message());
  f.address = "127.0.0.1:" + std::to_string(l.acceptor.local_endpoint().port());
  l.address = f.address;
  l.expected = "Bearer " + f.token;

  if (auto ok = common::write_file_atomic(file(), to_json(f), 0600); !ok) {
    l.acceptor.close(ec);
    return ok;
  }
  if (ready) ready(f);

  std::thread waiter([&l, ctx] {
    ctx->wait();
    asio::post(l.io, [&l] {
      boost::system::error_code ignored;
      l.acceptor.close(ignored);
    });
  });
  l.accept();
  l.io.run();
  waiter.join();
  l.shut_down();
  ::unlink(file().c_str());
  l.join();
  return {};
}

}  // namespace corvella_agent::control
