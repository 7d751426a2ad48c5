#include "testing/double/double.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <poll.h>
#include <set>
#include <thread>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "testing/double/tls_authority.h"

namespace corvella_testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string HttpRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string> HttpRequest::param(const std::string& name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    size_t eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    if (key == name) return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

HttpResponse HttpResponse::json(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::text(int status, std::string body) {
  HttpResponse r = json(status, std::move(body));
  r.content_type = "text/plain";
  return r;
}

struct ServiceDouble::Impl {
  Options options;
  net::io_context ioc;  // async WebSocket I/O; plain HTTP is served synchronously
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<ssl::context> tls;
  TlsAuthority authority;
  std::string ca_path;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  mutable std::condition_variable log_cv;
  std::vector<HttpRequest> log;
  std::map<std::pair<std::string, std::string>, Handler> exact;
  std::vector<std::tuple<std::string, std::string, Handler>> prefixes;
  std::map<std::string, WsRoute> sockets;
  std::set<int> live_fds;
  std::vector<std::thread> conn_threads;

  void serve_accept_loop();
  void serve(tcp::socket socket);
  template <class Stream>
  void serve_stream(Stream& stream, tcp::socket& raw);
  std::optional<Handler> find(const std::string& method, const std::string& path);
  bool sleep_interruptible(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping;
  }
};

ServiceDouble::ServiceDouble() : ServiceDouble(Options{}) {}

ServiceDouble::ServiceDouble(Options options) : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  d.options = options;
  if (options.tls) {
    d.authority = TlsAuthority::make(options.tls_names);
    d.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    d.tls->use_certificate_chain(net::buffer(d.authority.leaf_cert_pem));
    d.tls->use_private_key(net::buffer(d.authority.leaf_key_pem), ssl::context::pem);
    char tmpl[] = "/tmp/corvella-double-ca-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) {
      (void)!::write(fd, d.authority.ca_cert_pem.data(), d.authority.ca_cert_pem.size());
      ::close(fd);
      d.ca_path = tmpl;
    }
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  d.acceptor.open(ep.protocol());
  d.acceptor.set_option(net::socket_base::reuse_address(true));
  d.acceptor.bind(ep);
  d.acceptor.listen();
  d.acceptor.non_blocking(true);
  d.work.emplace(net::make_work_guard(d.ioc));
  for (int i = 0; i < 2; ++i) d.io_threads.emplace_back([&d] { d.ioc.run(); });
  d.accept_thread = std::thread([&d] { d.serve_accept_loop(); });
}

ServiceDouble::~ServiceDouble() { stop(); }

void ServiceDouble::stop() {
  auto& d = *impl_;
  if (d.stopping.exchange(true)) return;
  if (d.accept_thread.joinable()) d.accept_thread.join();
  {
    std::lock_guard lock(d.mu);
    for (int fd : d.live_fds) ::shutdown(fd, SHUT_RDWR);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(d.mu);
    threads.swap(d.conn_threads);
  }
  for (auto& t : threads) t.join();
  d.work.reset();
  d.ioc.stop();
  for (auto& t : d.io_threads) t.join();
  if (!d.ca_path.empty()) ::unlink(d.ca_path.c_str());
}

uint16_t ServiceDouble::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ServiceDouble::base_url(const std::string& host) const {
  return std::string(impl_->options.tls ? "https://" : "http://") + host + ":" + std::to_string(port());
}

std::string ServiceDouble::ws_url(const std::string& host) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port());
}

std::string ServiceDouble::ca_pem() const { return impl_->authority.ca_cert_pem; }
std::string ServiceDouble::ca_file() const { return impl_->ca_path; }

void ServiceDouble::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->exact[{method, path}] = std::move(handler);
}

void ServiceDouble::route_prefix(const std::string& method, const std::string& prefix, Handler handler) {
  std::lock_guard lock(impl_->mu);
  auto& p = impl_->prefixes;
  std::erase_if(p, [&](auto& t) { return std::get<0>(t) == method && std::get<1>(t) == prefix; });
  p.emplace_back(method, prefix, std::move(handler));
}

void ServiceDouble::script(const std::string& method, const std::string& path,
                           std::vector<HttpResponse> replies) {
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  auto list = std::make_shared<std::vector<HttpResponse>>(std::move(replies));
  route(method, path, [state, list](const HttpRequest&) {
    std::lock_guard lock(state->first);
    if (list->empty()) return HttpResponse::json(500, R"({"error":"unscripted"})");
    size_t i = std::min(state->second, list->size() - 1);
    ++state->second;
    return (*list)[i];
  });
}

void ServiceDouble::websocket(const std::string& path, WsRoute route) {
  std::lock_guard lock(impl_->mu);
  impl_->sockets[path] = std::move(route);
}

std::vector<HttpRequest> ServiceDouble::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<HttpRequest> ServiceDouble::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<HttpRequest> out;
  for (auto& r : impl_->log)
    if (r.path == path) out.push_back(r);
  return out;
}

bool ServiceDouble::wait_for_requests(const std::string& path, size_t n,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->log_cv.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (auto& r : impl_->log)
      if (r.path == path) ++count;
    return count >= n;
  });
}

void ServiceDouble::clear_log() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

std::optional<Handler> ServiceDouble::Impl::find(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu);
  for (const std::string& m : {method, std::string("*")}) {
    auto it = exact.find({m, path});
    if (it != exact.end()) return it->second;
  }
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (auto& [m, prefix, h] : prefixes) {
    if ((m == method || m == "*") && path.starts_with(prefix) && prefix.size() >= best_len) {
      best = &h;
      best_len = prefix.size();
    }
  }
  if (best) return *best;
  return std::nullopt;
}

void ServiceDouble::Impl::serve_accept_loop() {
  while (!stopping) {
    pollfd pfd{acceptor.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    beast::error_code ec;
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (ec) continue;
    socket.non_blocking(false);
    std::lock_guard lock(mu);
    live_fds.insert(socket.native_handle());
    conn_threads.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
  }
}

void ServiceDouble::Impl::serve(tcp::socket socket) {
  int fd = socket.native_handle();
  try {
    if (tls) {
      beast::ssl_stream<tcp::socket&> stream(socket, *tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (!ec) serve_stream(stream, socket);
    } else {
      serve_stream(socket, socket);
    }
  } catch (const std::exception&) {
  }
  std::lock_guard lock(mu);
  live_fds.erase(fd);
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

namespace {

template <class Stream>
class ChunkWriter : public BodyWriter {
 public:
  explicit ChunkWriter(Stream& s) : stream_(s) {}
  bool write(const std::string& piece) override {
    if (failed_) return false;
    if (piece.empty()) return true;
    beast::error_code ec;
    net::write(stream_, http::make_chunk(net::buffer(piece)), ec);
    failed_ = static_cast<bool>(ec);
    return !failed_;
  }
  bool failed_ = false;

 private:
  Stream& stream_;
};

// One accepted WebSocket: reads run continuously on the double's I/O threads and land in a queue;
// the handler's thread reads from that queue and writes through the same strand.
template <class Stream>
class WsPeerImpl : public WsPeer {
 public:
  WsPeerImpl(Stream& stream, net::io_context& ioc) : ws_(stream), strand_(net::make_strand(ioc)) {
    ws_.read_message_max(64u << 20);
  }

  bool accept(const http::request<http::string_body>& req) {
    beast::error_code ec;
    ws_.accept(req, ec);
    return !ec;
  }

  void start() {
    net::post(strand_, [this] { do_read(); });
  }

  bool send_text(const std::string& m) override { return write(m, false); }
  bool send_binary(const std::string& m) override { return write(m, true); }

  std::optional<Message> read(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(mu_);
    timed_out_ = false;
    auto ready = [&] { return !inbox_.empty() || ended_; };
    if (timeout) {
      if (!cv_.wait_for(lock, *timeout, ready)) {
        timed_out_ = true;
        return std::nullopt;
      }
    } else {
      cv_.wait(lock, ready);
    }
    if (inbox_.empty()) return std::nullopt;
    Message m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }
  bool timed_out() const override { return timed_out_; }

  void set_peek(std::function<bool(const Message&)> peek) override {
    std::lock_guard lock(mu_);
    peek_ = std::move(peek);
  }

  void close(uint16_t code, const std::string& reason) override {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    net::post(strand_, [this, code, reason, done] {
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                      net::bind_executor(strand_, [done](beast::error_code) { done->set_value(); }));
    });
    fut.wait_for(std::chrono::seconds(5));
  }

  void drop() override {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    net::post(strand_, [this, done] {
      beast::error_code ec;
      auto& sock = beast::get_lowest_layer(ws_);
      sock.shutdown(tcp::socket::shutdown_both, ec);
      done->set_value();
    });
    fut.wait_for(std::chrono::seconds(5));
  }

  // Ends the connection and waits for the reader to finish, so nothing refers to us afterwards.
  void finish() {
    drop();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reader_done_; });
  }

 private:
  void do_read() {
    ws_.async_read(buffer_, net::bind_executor(strand_, [this](beast::error_code ec, size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        ended_ = true;
        reader_done_ = true;
        cv_.notify_all();
        return;
      }
      Message m{beast::buffers_to_string(buffer_.data()), ws_.got_binary()};
      buffer_.consume(buffer_.size());
      if (!peek_ || !peek_(m)) {
        inbox_.push_back(std::move(m));
        cv_.notify_all();
      }
      do_read();
    }));
  }

  bool write(const std::string& m, bool binary) {
    auto data = std::make_shared<std::string>(m);
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    net::post(strand_, [this, data, binary, done] {
      ws_.binary(binary);
      ws_.async_write(net::buffer(*data), net::bind_executor(strand_, [data, done](beast::error_code ec, size_t) {
                        done->set_value(!ec);
                      }));
    });
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    return fut.get();
  }

  websocket::stream<Stream&> ws_;
  net::strand<net::io_context::executor_type> strand_;
  beast::flat_buffer buffer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> inbox_;
  std::function<bool(const Message&)> peek_;
  bool ended_ = false;
  bool reader_done_ = false;
  bool timed_out_ = false;
};

}  // namespace

template <class Stream>
void ServiceDouble::Impl::serve_stream(Stream& stream, tcp::socket& raw) {
  beast::flat_buffer buffer;
  while (!stopping) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(1 << 20);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    auto msg = parser.release();

    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (auto& f : msg) req.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    req.body = msg.body();
    {
      std::lock_guard lock(mu);
      log.push_back(req);
    }
    log_cv.notify_all();

    if (websocket::is_upgrade(msg)) {
      std::optional<WsRoute> ws_route;
      {
        std::lock_guard lock(mu);
        auto it = sockets.find(req.path);
        if (it != sockets.end()) ws_route = it->second;
      }
      if (ws_route) {
        std::optional<HttpResponse> refusal;
        if (ws_route->admit) refusal = ws_route->admit(req);
        if (!refusal) {
          WsPeerImpl<Stream> peer(stream, ioc);
          if (!peer.accept(msg)) return;
          peer.start();
          if (ws_route->session) ws_route->session(peer, req);
          peer.finish();
          return;
        }
        HttpResponse r = *refusal;
        http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
        res.set(http::field::content_type, r.content_type);
        res.body() = r.body;
        res.prepare_payload();
        http::write(stream, res, ec);
        return;
      }
    }

    auto handler = find(req.method, req.path);
    HttpResponse r = handler ? (*handler)(req) : HttpResponse::json(404, R"({"error":"not_found"})");
    if (r.delay_before_headers.count() > 0 && !sleep_interruptible(r.delay_before_headers)) return;
    if (r.drop) return;

    if (r.stream) {
      http::response<http::empty_body> res{static_cast<http::status>(r.status), 11};
      res.set(http::field::content_type, r.content_type);
      for (auto& [k, v] : r.headers) res.set(k, v);
      res.chunked(true);
      http::response_serializer<http::empty_body> sr{res};
      http::write_header(stream, sr, ec);
      if (ec) return;
      ChunkWriter<Stream> writer(stream);
      r.stream(writer);
      if (writer.failed_) return;
      net::write(stream, http::make_chunk_last(), ec);
      if (ec) return;
      continue;
    }

    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    res.set(http::field::content_type, r.content_type);
    for (auto& [k, v] : r.headers) res.set(k, v);
    res.body() = r.body;
    res.prepare_payload();
    res.keep_alive(msg.keep_alive());
    if (r.cut_body_after) {
      http::response_serializer<http::string_body> sr{res};
      http::write_header(stream, sr, ec);
      if (ec) return;
      size_t n = std::min(*r.cut_body_after, r.body.size());
      net::write(stream, net::buffer(r.body.data(), n), ec);
      return;
    }
    http::write(stream, res, ec);
    if (ec || !msg.keep_alive()) return;
  }
  (void)raw;
}

}  // namespace corvella_testing
