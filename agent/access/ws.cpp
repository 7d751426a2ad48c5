#include "agent/access/ws.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>

#include "agent/access/url.h"
#include "agent/access/wait.h"
#include "agent/report/report.h"

namespace corvella_agent::access {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using common::fail;
using common::Result;
using common::Status;
using local_stream = beast::basic_stream<asio::local::stream_protocol>;
using tls_stream = beast::ssl_stream<beast::tcp_stream>;

template <class Next>
class WsImpl final : public WsClient {
 public:
  template <class... Args>
  explicit WsImpl(Args&&... args) : ws_(io_, std::forward<Args>(args)...) {
    thread_ = std::thread([this] { serve(); });
  }
  WsImpl(asio::ssl::context& tls, int) : ws_(io_, tls) {
    thread_ = std::thread([this] { serve(); });
  }

  ~WsImpl() override {
    drop();
    work_.reset();
    thread_.join();
  }

  Status open(const Dial& d, const Url& u, const common::ContextPtr& ctx) {
    auto done = std::make_shared<Slot<Status>>();
    asio::co_spawn(io_, run_open(d, u, done), asio::detached);
    auto got = done->wait(ctx, d.timeout);
    if (!got) {
      drop();
      return fail(ctx->done() ? ctx->reason() : "the connection was not made in time");
    }
    return *got;
  }

  Status send(std::string data, bool binary, const common::ContextPtr& ctx,
              std::chrono::milliseconds limit) override {
    if (ctx->done()) return fail(ctx->reason());
    auto slot = std::make_shared<Slot<Status>>();
    asio::post(io_, [this, slot, data = std::move(data), binary]() mutable {
      queue_.push_back(Out{false, std::move(data), binary, 0, {}, slot});
      pump();
    });
    auto got = slot->wait(ctx, limit);
    if (!got) return fail(ctx->done() ? ctx->reason() : "the message could not be sent in time");
    return *got;
  }

  // A read that the caller abandons stays pending on the connection; the next call takes over its
  // result, so no message is lost between two calls, and a closing handshake can still complete.
  Result<Message> read(const common::ContextPtr& ctx, std::chrono::milliseconds limit) override {
    auto slot = std::make_shared<Slot<Result<Message>>>();
    asio::post(io_, [this, slot] {
      if (!early_.empty()) {
        slot->set(std::move(early_.front()));
        early_.pop_front();
        return;
      }
      if (dead_ && !reading_) {
        slot->set(fail(dead_reason_));
        return;
      }
      reader_ = slot;
      if (reading_) return;
      reading_ = true;
      rbuf_.clear();
      ws_.async_read(rbuf_, [this](beast::error_code ec, size_t) {
        reading_ = false;
        Result<Message> got = Message{};
        if (ec) {
          kill(ec);
          got = fail(dead_reason_);
        } else {
          got = Message{beast::buffers_to_string(rbuf_.data()), ws_.got_binary()};
        }
        auto to = std::move(reader_);
        if (to && !to->has_value()) to->set(std::move(got));
        else if (got) early_.push_back(std::move(got));
      });
    });
    auto got = slot->wait(ctx, limit);
    if (!got) {
      // Nobody waits any more: hand the message to the next call instead.
      asio::post(io_, [this, slot] {
        if (reader_ == slot) reader_.reset();
        else if (auto v = slot->take(); v && *v) early_.push_front(std::move(*v));
      });
      return fail(ctx->done() ? ctx->reason() : "no message came in time");
    }
    return *got;
  }

  void close(uint16_t code, const std::string& reason, std::chrono::milliseconds limit) override {
    auto slot = std::make_shared<Slot<Status>>();
    asio::post(io_, [this, slot, code, reason] {
      queue_.push_back(Out{true, reason, false, code, {}, slot});
      pump();
    });
    (void)slot->wait(common::Context::background(), limit);
    drop();
  }

  void drop() override {
    asio::post(io_, [this] { kill(asio::error::operation_aborted); });
  }

  std::string protocol() const override {
    std::lock_guard lock(mu_);
    return protocol_;
  }

 private:
  struct Out {
    bool close = false;
    std::string data;
    bool binary = false;
    uint16_t code = 0;
    std::string unused;
    std::shared_ptr<Slot<Status>> slot;
  };

  asio::awaitable<void> run_open(Dial d, Url u, std::shared_ptr<Slot<Status>> done) {
    try {
      auto& lowest = beast::get_lowest_layer(ws_);
      std::string host = d.host.empty() ? u.authority() : d.host;
      std::string target = u.rest.empty() ? "/" : u.rest;
      if constexpr (std::is_same_v<Next, local_stream>) {
        co_await lowest.async_connect(asio::local::stream_protocol::endpoint(d.unix_socket),
                                      asio::use_awaitable);
      } else {
        asio::ip::tcp::resolver resolver(io_);
        std::string port = u.port.empty() ? (u.scheme == "wss" ? "443" : "80") : u.port;
        auto results = co_await resolver.async_resolve(u.host, port, asio::use_awaitable);
        co_await lowest.async_connect(results, asio::use_awaitable);
        if constexpr (std::is_same_v<Next, tls_stream>) {
          auto& tls = ws_.next_layer();
          if (!SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str()))
            throw beast::system_error(beast::error_code(static_cast<int>(::ERR_get_error()),
                                                        asio::error::get_ssl_category()));
          tls.set_verify_mode(asio::ssl::verify_peer);
          tls.set_verify_callback(asio::ssl::host_name_verification(u.host));
          co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        }
      }
      ws_.read_message_max(d.read_limit);
      auto headers = d.headers;
      auto protocols = d.protocols;
      ws_.set_option(websocket::stream_base::decorator([headers, protocols](websocket::request_type& req) {
        for (auto& [name, value] : headers) req.insert(name, value);
        if (!protocols.empty()) {
          std::string joined;
          for (auto& p : protocols) joined += (joined.empty() ? "" : ", ") + p;
          req.set(http::field::sec_websocket_protocol, joined);
        }
      }));
      websocket::response_type res;
      co_await ws_.async_handshake(res, host, target, asio::use_awaitable);
      {
        std::lock_guard lock(mu_);
        protocol_ = std::string(res[http::field::sec_websocket_protocol]);
      }
      done->set(Status{});
    } catch (const beast::system_error& e) {
      kill(e.code());
      done->set(fail(e.code().message()));
    } catch (const std::exception& e) {
      // Beast throws plain exceptions too: a header of the opening request or of the answer that
      // it cannot hold (64 KiB or more) is one.
      kill(asio::error::invalid_argument);
      done->set(fail(e.what()));
    }
  }

  // On the I/O thread only.
  void pump() {
    if (writing_ || queue_.empty()) return;
    if (dead_) {
      fail_queue();
      return;
    }
    writing_ = true;
    Out& o = queue_.front();
    auto finish = [this](beast::error_code ec, size_t = 0) {
      writing_ = false;
      Out item = std::move(queue_.front());
      queue_.pop_front();
      if (ec) {
        kill(ec);
        item.slot->set(fail(dead_reason_));
        fail_queue();
        return;
      }
      item.slot->set(Status{});
      pump();
    };
    if (o.close) {
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(o.code), o.data),
                      [finish](beast::error_code ec) mutable { finish(ec); });
    } else {
      ws_.binary(o.binary);
      ws_.async_write(asio::buffer(o.data), finish);
    }
  }

  void fail_queue() {
    // Items not yet written; the one in flight (if any) finishes through its own handler.
    size_t keep = writing_ ? 1 : 0;
    while (queue_.size() > keep) {
      auto item = std::move(queue_.back());
      queue_.pop_back();
      item.slot->set(fail(dead_reason_));
    }
  }

  // The connection's I/O thread. A fault in one of its handlers is reported and ends the
  // connection; the thread runs on so that every call waiting on it gets its answer.
  void serve() {
    while (!report::Contain("session", [this] { io_.run(); })) kill(asio::error::fault);
  }

  void kill(beast::error_code ec) {
    if (!dead_) {
      dead_ = true;
      dead_reason_ = ec == websocket::error::closed ? std::string("the connection was closed")
                                                    : ec.message();
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    fail_queue();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  websocket::stream<Next> ws_;
  std::thread thread_;
  beast::flat_buffer rbuf_;
  bool reading_ = false;
  std::shared_ptr<Slot<Result<Message>>> reader_;
  std::deque<Result<Message>> early_;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool dead_ = false;
  std::string dead_reason_;
  mutable std::mutex mu_;
  std::string protocol_;
};

}  // namespace

Result<std::unique_ptr<WsClient>> WsClient::dial(const Dial& d, const common::ContextPtr& ctx) {
  auto u = parse_url(d.url);
  if (!u || (u->scheme != "ws" && u->scheme != "wss")) return fail("not a WebSocket address: " + d.url);
  if (!d.unix_socket.empty()) {
    auto c = std::make_unique<WsImpl<local_stream>>();
    if (auto st = c->open(d, *u, ctx); !st) return std::unexpected(st.error());
    return std::unique_ptr<WsClient>(std::move(c));
  }
  if (u->scheme == "wss") {
    // One trust setting for every secure relay connection: the system's anchors (SSL_CERT_FILE
    // and SSL_CERT_DIR are honoured).
    static asio::ssl::context* tls = [] {
      auto* t = new asio::ssl::context(asio::ssl::context::tls_client);
      t->set_default_verify_paths();
      return t;
    }();
    auto c = std::make_unique<WsImpl<tls_stream>>(*tls, 0);
    if (auto st = c->open(d, *u, ctx); !st) return std::unexpected(st.error());
    return std::unique_ptr<WsClient>(std::move(c));
  }
  auto c = std::make_unique<WsImpl<beast::tcp_stream>>();
  if (auto st = c->open(d, *u, ctx); !st) return std::unexpected(st.error());
  return std::unique_ptr<WsClient>(std::move(c));
}

}  // namespace corvella_agent::access
