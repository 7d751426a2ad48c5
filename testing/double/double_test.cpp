#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <curl/curl.h>

#include "testing/double/double.h"

using namespace corvella_testing;
using namespace std::chrono_literals;

namespace {

struct Reply {
  long status = 0;
  std::string body;
  CURLcode code = CURLE_OK;
};

size_t collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

Reply fetch(const std::string& url, const std::string& ca = "", const char* post = nullptr) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  if (post) curl_easy_setopt(c, CURLOPT_POSTFIELDS, post);
  r.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace

TEST(ServiceDouble, RoutesScriptsAndLogs) {
  ServiceDouble d;
  d.route("POST", "/api/v1/thing", [](const HttpRequest& r) {
    return HttpResponse::json(201, "{\"got\":" + r.body + ",\"q\":\"" + r.param("q").value_or("-") + "\"}");
  });
  d.script("GET", "/flaky", {HttpResponse::json(503, "{}"), HttpResponse::json(503, "{}"),
                              HttpResponse::json(200, "ok")});

  auto a = fetch(d.base_url() + "/api/v1/thing?q=a%20b", "", "{\"x\":1}");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, R"({"got":{"x":1},"q":"a b"})");
  std::vector<long> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(fetch(d.base_url() + "/flaky").status);
  EXPECT_EQ(seen, (std::vector<long>{503, 503, 200, 200}));
  EXPECT_EQ(fetch(d.base_url() + "/nowhere").status, 404);

  auto log = d.requests_to("/api/v1/thing");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].body, "{\"x\":1}");
  EXPECT_EQ(log[0].header("content-type"), "application/x-www-form-urlencoded");
}

TEST(ServiceDouble, TlsStreamsAndMisbehaves) {
  ServiceDouble d(ServiceDouble::Options{.tls = true});
  d.route("GET", "/events", [](const HttpRequest&) {
    HttpResponse r;
    r.content_type = "text/event-stream";
    r.stream = [](BodyWriter& w) {
      for (int i = 0; i < 3; ++i) w.write("data: " + std::to_string(i) + "\n\n");
    };
    return r;
  });
  d.route("GET", "/cut", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::text(200, std::string(1000, 'x'));
    r.cut_body_after = 10;
    return r;
  });
  d.route("GET", "/drop", [](const HttpRequest&) { HttpResponse r; r.drop = true; return r; });

  auto ev = fetch(d.base_url() + "/events", d.ca_file());
  EXPECT_EQ(ev.code, CURLE_OK);
  EXPECT_EQ(ev.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_EQ(fetch(d.base_url("localhost") + "/events", d.ca_file()).code, CURLE_OK);
  EXPECT_NE(fetch(d.base_url() + "/events").code, CURLE_OK) << "an unknown authority must be refused";
  EXPECT_EQ(fetch(d.base_url() + "/cut", d.ca_file()).code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(fetch(d.base_url() + "/drop", d.ca_file()).code, CURLE_GOT_NOTHING);
}

TEST(ServiceDouble, WebSocketEchoAndRefusal) {
  namespace beast = boost::beast;
  namespace ws = boost::beast::websocket;
  using tcp = boost::asio::ip::tcp;
  ServiceDouble d;
  d.websocket("/socket", WsRoute{
      .admit = [](const HttpRequest& r) -> std::optional<HttpResponse> {
        if (r.param("token") != "good") return HttpResponse::json(403, R"({"error":"forbidden"})");
        return std::nullopt;
      },
      .session = [](WsPeer& peer, const HttpRequest&) {
        while (auto m = peer.read(5s)) {
          if (m->data == "bye") {
            peer.close(1000, "done");
            return;
          }
          m->binary ? peer.send_binary("echo:" + m->data) : peer.send_text("echo:" + m->data);
        }
      }});

  boost::asio::io_context ioc;
  auto connect = [&](const std::string& target, ws::stream<tcp::socket>& s) {
    tcp::resolver res(ioc);
    boost::asio::connect(s.next_layer(), res.resolve("127.0.0.1", std::to_string(d.port())));
    ws::response_type reply;
    beast::error_code ec;
    s.handshake(reply, "127.0.0.1", target, ec);
    return std::make_pair(ec, reply.result_int());
  };

  ws::stream<tcp::socket> refused(ioc);
  auto [ec, status] = connect("/socket?token=bad", refused);
  EXPECT_TRUE(ec);
  EXPECT_EQ(status, 403u);

  ws::stream<tcp::socket> s(ioc);
  ASSERT_FALSE(connect("/socket?token=good", s).first);
  beast::flat_buffer buf;
  s.text(true);
  s.write(boost::asio::buffer(std::string("hi")));
  s.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:hi");
  buf.clear();
  s.binary(true);
  s.write(boost::asio::buffer(std::string("\x01\x02", 2)));
  s.read(buf);
  EXPECT_TRUE(s.got_binary());
  buf.clear();
  s.text(true);
  s.write(boost::asio::buffer(std::string("bye")));
  beast::error_code rec;
  s.read(buf, rec);
  EXPECT_EQ(rec, ws::error::closed);
  EXPECT_EQ(s.reason().code, 1000);
}
