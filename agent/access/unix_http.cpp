#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agent/access/notebook.h"

namespace corvella_agent::access {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

common::Result<NotebookAnswer> unix_http(const UnixRequest& req, const common::ContextPtr& ctx) {
  // The cancel hook may still be running on another thread after this call has returned (a
  // context runs its callbacks outside its lock), so what it touches is shared with it.
  struct Conn {
    asio::io_context io;
    beast::basic_stream<asio::local::stream_protocol> stream{io};
  };
  auto conn = std::make_shared<Conn>();
  auto& io = conn->io;
  auto& stream = conn->stream;
  http::request<http::string_body> request;
  // Beast refuses a method, target or header it cannot hold (a field of 64 KiB or more, say) by
  // throwing.
  try {
    request.method_string(req.method);
    request.target(req.target);
    request.version(11);
    request.set(http::field::host, req.host);
    for (auto& [k, v] : req.headers) request.insert(k, v);
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      request.body() = req.body;
      request.prepare_payload();
    }
    request.keep_alive(false);
  } catch (const std::exception&) {
    return common::fail("bad request");
  }

  http::response_parser<http::string_body> parser;
  parser.body_limit(req.body_limit);
  // The length of an answer to HEAD tells what a GET would give; no body follows it.
  if (req.method == "HEAD") parser.skip(true);
  parser.header_limit(1 << 20);
  beast::flat_buffer buf;
  enum class Stage { connect, write, read, done } stage = Stage::connect;
  beast::error_code failure;
  bool got_header = false;

  auto hook = ctx->on_cancel([conn] {
    asio::post(conn->io, [c = conn.get()] { c->stream.cancel(); });
  });
  stream.expires_after(req.limit);
  stream.async_connect(asio::local::stream_protocol::endpoint(req.socket), [&](beast::error_code ec) {
    if (ec) {
      failure = ec;
      return;
    }
    stage = Stage::write;
    http::async_write(stream, request, [&](beast::error_code ec, size_t) {
      if (ec) {
        failure = ec;
        return;
      }
      stage = Stage::read;
      http::async_read_header(stream, buf, parser, [&](beast::error_code ec, size_t) {
        if (ec) {
          failure = ec;
          return;
        }
        got_header = true;
        http::async_read(stream, buf, parser, [&](beast::error_code ec, size_t) {
          if (ec) {
            failure = ec;
            return;
          }
          stage = Stage::done;
        });
      });
    });
  });
  // The parser throws on an answer it cannot hold (a header field of 64 KiB or more): the answer
  // is then taken as one that broke off.
  bool unreadable = false;
  try {
    io.run();
  } catch (const std::exception&) {
    unreadable = true;
  }
  ctx->remove_callback(hook);
  if (unreadable) return common::fail("too large");
  // A body over the limit is found with the header (by its length) or while it is read; either
  // way the status and headers have been read.
  if (stage != Stage::done && !(req.cut_body && failure == http::error::body_limit)) {
    if (got_header || failure == http::error::body_limit) return common::fail("too large");
    return common::fail("no answer: " + failure.message());
  }
  auto& res = parser.get();
  NotebookAnswer a;
  a.status = static_cast<int>(res.result_int());
  for (auto& f : res) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  a.body = std::move(res.body());
  return a;
}

}  // namespace corvella_agent::access
