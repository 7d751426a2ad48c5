// Notebook sessions over the service double's relay: a real notebook server (jupyter-server behind
// the stand-in "jupyter"), and a small echo server on a Unix socket for the limits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "agent/access/notebook.h"
#include "agent/access/runner.h"
#include "agent/guard/manifest.h"
#include "agent/guard/testsupport.h"
#include "testing/double/double.h"
#include "testing/double/relay.h"
#include "testing/signer/signer.h"

using namespace corvella_agent;
using namespace corvella_agent::access;
using namespace corvella_testing;
using namespace std::chrono_literals;
using corvella_agent::guard::testing::ScopedEnv;
using json = nlohmann::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;

namespace {

constexpr const char* kToken = "nb-device-token";
constexpr size_t kBigField = 70000;  // a header field past the 65,535 bytes Beast holds
const std::string kLease = "1ea5e000-0000-4000-8000-000000000001";

std::string sid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "ab0ab0ab-%04x-4000-8000-%012d", n, ::getpid());
  return buf;
}

int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

json notebook_order(const std::string& id) {
  return {{"v", 1},
          {"order", "access"},
          {"device_id", "dev-1"},
          {"expires_at", now_s() + 600},
          {"session_id", id},
          {"lease_id", kLease},
          {"kind", "notebook"},
          {"limits", {{"max_seconds", 600}, {"mem_mb", 512}}},
          {"session_expires_at", now_s() + 600},
          {"notebook", {{"base_url", "/nb/" + id + "/"}}}};
}

json http_frame(int64_t id, const std::string& method, const std::string& path, const std::string& body = "",
                json headers = json::array()) {
  return {{"t", "http"}, {"id", id}, {"method", method}, {"path", path}, {"headers", headers},
          {"body", Signer::base64(body)}};
}

std::string body_of(const json& f) { return *guard::DecodeBase64(f.value("body", "")); }

// Reads frames until the one of kind `t` with `id`.
json frame_for(RelayConn& c, const std::string& t, int64_t id, std::chrono::milliseconds timeout = 30s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto f = c.next_json(timeout);
    if (!f) break;
    if (f->value("t", "") == t && f->value("id", int64_t(-1)) == id) return *f;
  }
  return json::object();
}

// A small server on a Unix socket: "<base>api" answers 200 (with `api_body` bytes after
// `api_wait`); HEAD answers a length and no body; "<base>echo" answers with the method, headers
// and body it got; "<base>big?n=N" answers N bytes; "<base>bighead" (an upgrade too) answers with a
// header field longer than an HTTP library will hold; "<base>drop" closes without an answer;
// "<base>hold" waits until released. WebSocket upgrades echo every message, except
// "<base>stall", which never reads; one ending in "/channels" first sends the request headers it
// got as a JSON object.
struct EchoServer {
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor{io};
  std::thread thread;
  std::atomic<bool> released{false};
  std::atomic<int> held{0};
  std::mutex mu;
  std::vector<std::thread> conns;  // guarded by mu
  std::set<int> open;              // descriptors of the connections being served; guarded by mu

  size_t api_body;                   // bytes of the answer to "<base>api"
  std::chrono::milliseconds api_wait;  // before that answer
  std::atomic<bool> api_big_header{false};  // "<base>api" answers as "<base>bighead" does

  explicit EchoServer(const std::string& path, size_t api_body = 0, std::chrono::milliseconds api_wait = {})
      : api_body(api_body), api_wait(api_wait) {
    acceptor.open();
    acceptor.bind(asio::local::stream_protocol::endpoint(path));
    acceptor.listen(256);
    thread = std::thread([this] {
      for (;;) {
        beast::error_code ec;
        asio::local::stream_protocol::socket s(io);
        acceptor.accept(s, ec);
        if (ec) return;
        std::lock_guard lock(mu);
        int fd = s.native_handle();
        open.insert(fd);
        conns.emplace_back([this, fd, s = std::move(s)]() mutable {
          serve(s);
          std::lock_guard lock(mu);
          open.erase(fd);  // before the socket closes, so no reused descriptor is shut down
        });
      }
    });
  }
  // Every connection's thread ends before the server goes: they use its I/O context and flags.
  ~EchoServer() {
    released = true;
    // Shutting the listening socket down wakes the blocked accept; closing it alone would not.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    thread.join();
    beast::error_code ec;
    acceptor.close(ec);
    {
      std::lock_guard lock(mu);
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns) t.join();
  }

  void serve(asio::local::stream_protocol::socket& s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(s, buf, parser, ec);
    if (ec) return;
    req = parser.release();
    std::string target(req.target());
    if (target.ends_with("/bighead") || (api_big_header && target.ends_with("/api"))) {
      // Written by hand: Beast cannot hold such a field to write it.
      std::string raw = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kBigField, 'h') + "\r\nContent-Length: 0\r\n\r\n";
      asio::write(s, asio::buffer(raw), ec);
      return;
    }
    if (websocket::is_upgrade(req)) {
      websocket::stream<asio::local::stream_protocol::socket&> ws(s);
      ws.set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
        r.set(http::field::sec_websocket_protocol, "echo.v1");
      }));
      ws.accept(req, ec);
      if (ec) return;
      if (target.ends_with("/channels")) {
        json headers = json::object();
        for (auto& f : req) headers[std::string(f.name_string())] = std::string(f.value());
        ws.text(true);
        ws.write(asio::buffer(headers.dump()), ec);
        if (ec) return;
      }
      if (target.ends_with("stall")) {
        while (!released) std::this_thread::sleep_for(20ms);
        return;
      }
      for (;;) {
        beast::flat_buffer b;
        ws.read(b, ec);
        if (ec) return;
        ws.binary(ws.got_binary());
        ws.write(b.data(), ec);
        if (ec) return;
      }
    }
    if (req.method() == http::verb::head) {
      // As a server answers HEAD: the length of what a GET would give, and no body.
      http::response<http::empty_body> head{http::status::ok, 11};
      head.content_length(42);
      http::write(s, head, ec);
      return;
    }
    http::response<http::string_body> res{http::status::ok, 11};
    if (target.ends_with("/api")) {
      std::this_thread::sleep_for(api_wait);
      res.body() = std::string(api_body, 'a');
    } else if (target.ends_with("/echo")) {
      json headers = json::object();
      for (auto& f : req) headers[std::string(f.name_string())] = std::string(f.value());
      res.body() = json{{"method", std::string(req.method_string())}, {"headers", headers}, {"body", req.body()}}.dump();
      res.set("X-Multi", "one");
      res.insert("X-Multi", "two");
    } else if (auto at = target.find("big?n="); at != std::string::npos) {
      res.body() = std::string(std::stoul(target.substr(at + 6)), 'b');
    } else if (target.ends_with("/drop")) {
      return;  // closes without an answer
    } else if (target.ends_with("/hold")) {
      ++held;
      while (!released) std::this_thread::sleep_for(10ms);
    }
    res.prepare_payload();
    http::write(s, res, ec);
  }
};

struct Notebooks : ::testing::Test {
  ServiceDouble d;
  Relay relay{d, kToken};
  Signer signer;
  Runner r;
  guard::testing::TempDir tmp{"access-nb"};
  std::optional<ScopedEnv> tmpdir;
  std::vector<std::thread> running;
  std::mutex mu;
  std::vector<std::string> logs;

  void SetUp() override {
    tmpdir.emplace("TMPDIR", tmp.path());
    r.Server = d.base_url();
    r.DeviceID = "dev-1";
    r.Token = kToken;
    r.Key = [this] { return std::optional<std::string>(signer.public_key_hex()); };
    r.Logf = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
    r.timing.notebook_poll = 20ms;
    ASSERT_TRUE(r.AllowOpenSessions());
  }
  void TearDown() override {
    for (auto id : r.live()) r.End(id);
    for (auto& t : running) t.join();
  }
  void start(const std::string& id) {
    std::string env = signer.envelope(notebook_order(id).dump());
    running.emplace_back([this, id, env] { r.Run(common::Context::background(), id, env); });
  }
  void wait_all() {
    for (auto& t : running) t.join();
    running.clear();
  }
  std::string last_log() {
    std::lock_guard lock(mu);
    return logs.empty() ? "" : logs.back();
  }
  // Sessions whose notebook server is the echo server.
  std::unique_ptr<EchoServer> echo;
  std::string socket_seen;
  size_t echo_api_body = 0;
  std::chrono::milliseconds echo_api_wait{0};
  void use_echo_server() {
    r.jupyter = [this](const common::ContextPtr&, const NotebookStart& s) -> common::Result<std::function<void()>> {
      socket_seen = s.Socket;
      echo = std::make_unique<EchoServer>(s.Socket, echo_api_body, echo_api_wait);
      return std::function<void()>([this] { echo.reset(); });
    };
  }
};

// Processes whose command line mentions `needle`.
int processes_with(const std::string& needle) {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(needle) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(Notebooks, RealNotebookServerOverTheRelay) {
  if (std::system("/usr/bin/python3 -c 'import jupyter_server' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "jupyter-server (python3-jupyter-server) is not installed";
  const char* path = std::getenv("PATH");
  ScopedEnv on_path("PATH", std::string(STANDINS_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
  ScopedEnv home("HOME", tmp.path());
  std::string id = sid(1);
  start(id);
  auto conn = relay.wait(id);
  ASSERT_TRUE(conn);
  auto ready = conn->next_json(90s);
  ASSERT_TRUE(ready);
  ASSERT_EQ(*ready, json({{"ready", true}}));

  std::string base = "/nb/" + id + "/";
  conn->send_json(http_frame(1, "GET", base + "api"));
  auto api = frame_for(*conn, "http", 1);
  ASSERT_EQ(api.value("status", 0), 200) << api.dump();
  EXPECT_TRUE(json::parse(body_of(api)).contains("version")) << body_of(api);

  // A file written through the contents API comes back.
  json file = {{"type", "file"}, {"format", "text"}, {"content", "written over the relay\n"}};
  conn->send_json(http_frame(2, "PUT", base + "api/contents/hello.txt", file.dump(),
                             json::array({json::array({"Content-Type", "application/json"}),
                                          json::array({"Cookie", "_xsrf=0123456789abcdef"}),
                                          json::array({"X-XSRFToken", "0123456789abcdef"})})));
  auto put = frame_for(*conn, "http", 2);
  EXPECT_EQ(put.value("status", 0), 201) << body_of(put);
  conn->send_json(http_frame(3, "GET", base + "api/contents/hello.txt?content=1"));
  auto got = frame_for(*conn, "http", 3);
  ASSERT_EQ(got.value("status", 0), 200) << body_of(got);
  EXPECT_EQ(json::parse(body_of(got))["content"], "written over the relay\n");

  // Outside the base path nothing is forwarded.
  conn->send_json(http_frame(4, "GET", "/nb/" + sid(2) + "/api"));
  EXPECT_EQ(frame_for(*conn, "http", 4).value("status", 0), 404);

  r.End(id);
  wait_all();
  conn->finish();
  EXPECT_TRUE(last_log().ends_with(": the session's time is up or it was ended")) << last_log();
  // The server, its socket and the session's folder are gone.
  EXPECT_EQ(processes_with("--ServerApp.base_url=" + base), 0);
  for (auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("corvella-session-")) << e.path();
}

TEST_F(Notebooks, KernelOverTheRelay) {
  if (std::system("/usr/bin/python3 -c 'import jupyter_server, ipykernel' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "jupyter-server or ipykernel (python3-jupyter-server, python3-ipykernel) is not installed";
  const char* path = std::getenv("PATH");
  ScopedEnv on_path("PATH", std::string(STANDINS_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
  // A kernel takes its time to start on a loaded machine; its channels open once it answers.
  r.timing.notebook_stream_open = 180s;
  std::string id = sid(8);
  start(id);
  auto conn = relay.wait(id);
  ASSERT_TRUE(conn);
  auto ready = conn->next_json(90s);
  ASSERT_TRUE(ready);
  ASSERT_EQ(*ready, json({{"ready", true}}));
  std::string base = "/nb/" + id + "/";

  conn->send_json(http_frame(1, "POST", base + "api/kernels", "{}",
                             json::array({json::array({"Content-Type", "application/json"}),
                                          json::array({"Cookie", "_xsrf=0123456789abcdef"}),
                                          json::array({"X-XSRFToken", "0123456789abcdef"})})));
  auto started = frame_for(*conn, "http", 1, 180s);
  ASSERT_EQ(started.value("status", 0), 201) << body_of(started);
  std::string kernel = json::parse(body_of(started)).value("id", "");
  ASSERT_FALSE(kernel.empty()) << body_of(started);

  conn->send_json({{"t", "ws_open"}, {"id", 10}, {"path", base + "api/kernels/" + kernel + "/channels?session_id=relay-test"}});
  auto opened = frame_for(*conn, "ws_opened", 10, 180s);
  ASSERT_EQ(opened.value("id", 0), 10) << opened.dump();

  json request = {{"header", {{"msg_id", "info-1"}, {"msg_type", "kernel_info_request"}, {"session", "relay-test"},
                              {"username", "test"}, {"version", "5.3"}}},
                  {"parent_header", json::object()}, {"metadata", json::object()}, {"content", json::object()},
                  {"channel", "shell"}, {"buffers", json::array()}};
  conn->send_json({{"t", "ws_msg"}, {"id", 10}, {"bin", false}, {"data", Signer::base64(request.dump())}});
  json reply;
  for (auto until = std::chrono::steady_clock::now() + 180s; std::chrono::steady_clock::now() < until;) {
    auto f = frame_for(*conn, "ws_msg", 10, 180s);
    if (f.empty()) break;
    auto m = json::parse(*guard::DecodeBase64(f.value("data", "")), nullptr, false);
    if (m.is_object() && m["parent_header"].value("msg_id", "") == "info-1" &&
        m["header"].value("msg_type", "") == "kernel_info_reply") {
      reply = m;
      break;
    }
  }
  ASSERT_FALSE(reply.empty()) << "no kernel_info_reply came";
  EXPECT_EQ(reply["content"].value("status", ""), "ok");
  EXPECT_EQ(reply["content"]["language_info"].value("name", ""), "python");

  conn->send_json({{"t", "ws_close"}, {"id", 10}});
  EXPECT_EQ(frame_for(*conn, "ws_close", 10).value("id", 0), 10);

  r.End(id);
  wait_all();
  conn->finish();
  for (auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("corvella-session-")) << e.path();
  // The kernel does not outlive its server (it notices its parent's end within seconds).
  int left = processes_with(kernel);
  for (int i = 0; i < 600 && left > 0; ++i) {
    std::this_thread::sleep_for(100ms);
    left = processes_with(kernel);
  }
  EXPECT_EQ(left, 0) << "the kernel " << kernel << " still runs";
}

TEST_F(Notebooks, RequestLimitsAndStatuses) {
  // The server's readiness is its status: an API root that is slower than the polling period and
  // longer than what is read of it still counts.
  echo_api_body = 100 << 10;
  echo_api_wait = 10 * r.timing.notebook_poll;
  use_echo_server();
  std::string id = sid(3);
  start(id);
  auto conn = relay.wait(id);
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->next_json(), json({{"ready", true}}));
  std::string base = "/nb/" + id + "/";
  const size_t limit = 8 << 20;

  struct Case {
    json frame;
    int status;
    json headers = nullptr;  // the reply's headers, when they matter
  };
  const json relay_header = json::array({json::array({"x-corvella-relay", "the answer was too large or broke off"})});
  json bad_body = http_frame(0, "GET", base + "echo");
  bad_body["body"] = "%%%not base64";
  std::vector<Case> cases = {
      {http_frame(0, "TRACE", base + "echo"), 400},
      {bad_body, 400},
      {http_frame(0, "GET", "/nb/" + sid(4) + "/echo"), 404},
      {http_frame(0, "GET", base + "echo\nX-Injected: 1"), 404},
      {http_frame(0, "POST", base + "echo", std::string(limit + 1, 'x')), 413},
      {http_frame(0, "GET", base + "big?n=" + std::to_string(limit)), 200},
      {http_frame(0, "GET", base + "big?n=" + std::to_string(limit + 1)), 502, relay_header},
      {http_frame(0, "GET", base + "drop"), 502},
      {http_frame(0, "GET", base + "api"), 200},
      {http_frame(0, "HEAD", base + "echo"), 200},
      // A header too long to be sent, or an answer with one, fails only its own request.
      {http_frame(0, "GET", base + "echo", "", json::array({json::array({"X-Big", std::string(kBigField, 'x')})})), 400},
      {http_frame(0, "GET", base + "bighead"), 502, relay_header},
  };
  int64_t n = 100;
  for (auto& c : cases) {
    c.frame["id"] = ++n;
    SCOPED_TRACE(c.frame.value("method", "") + " " + c.frame.value("path", ""));
    ASSERT_TRUE(conn->send_json(c.frame));
    auto reply = frame_for(*conn, "http", n);
    EXPECT_EQ(reply.value("status", 0), c.status);
    for (auto key : {"t", "id", "body", "protocol", "bin", "data"}) EXPECT_TRUE(reply.contains(key)) << key;
    if (c.status == 200 && c.frame["path"].get<std::string>().find("big") != std::string::npos)
      EXPECT_EQ(body_of(reply).size(), limit);
    if (c.status != 200) {
      EXPECT_EQ(reply.value("headers", json(nullptr)), c.headers);
      if (c.headers.is_null()) EXPECT_EQ(reply["body"], "");
    }
  }

  // Hop-by-hop headers and the length are not passed on; "Host" sets the host; multiple values
  // come back one pair each; the frame's keys come in the record's order.
  conn->send_json(http_frame(7, "POST", base + "echo", "payload",
                             json::array({json::array({"Connection", "close"}), json::array({"Upgrade", "h2c"}),
                                          json::array({"Content-Length", "999"}), json::array({"host", "nb.example"}),
                                          json::array({"x-custom", "a"}), json::array({"X-Custom", "b"})})));
  auto raw = conn->read(30s);
  ASSERT_TRUE(raw && !raw->binary);
  std::vector<std::string> keys;
  auto in_order = nlohmann::ordered_json::parse(raw->data);
  for (auto& [k, v] : in_order.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "id", "status", "headers", "body", "protocol", "bin", "data"}));
  auto echoed = json::parse(raw->data);
  ASSERT_EQ(echoed.value("status", 0), 200);
  auto got = json::parse(body_of(echoed));
  EXPECT_EQ(got["method"], "POST");
  EXPECT_EQ(got["body"], "payload");
  EXPECT_EQ(got["headers"]["Host"], "nb.example");
  EXPECT_FALSE(got["headers"].contains("Upgrade"));
  EXPECT_NE(got["headers"].value("Content-Length", ""), "999");
  EXPECT_TRUE(got["headers"].contains("X-Custom"));
  int multi = 0;
  for (auto& h : echoed["headers"]) {
    std::string name = h[0];
    EXPECT_NE(beast::iequals(name, "content-length"), true);
    if (beast::iequals(name, "x-multi")) ++multi;
  }
  EXPECT_EQ(multi, 2);

  // 32 requests run at once; the 33rd is answered 503 at once.
  for (int i = 0; i < 32; ++i) conn->send_json(http_frame(1000 + i, "GET", base + "hold"));
  for (int i = 0; i < 200 && echo->held.load() < 32; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(echo->held.load(), 32);
  conn->send_json(http_frame(2000, "GET", base + "api"));
  EXPECT_EQ(frame_for(*conn, "http", 2000).value("status", 0), 503);
  echo->released = true;
  std::map<int64_t, int> statuses;
  while (statuses.size() < 32) {
    auto f = conn->next_json(30s);
    ASSERT_TRUE(f);
    if (f->value("t", "") == "http") statuses[f->value("id", int64_t(0))] = f->value("status", 0);
  }
  for (int i = 0; i < 32; ++i) EXPECT_EQ(statuses[1000 + i], 200) << i;

  std::string sock = socket_seen;
  EXPECT_TRUE(sock.ends_with("/run/jupyter.sock")) << sock;
  r.End(id);
  wait_all();
  conn->finish();
  EXPECT_FALSE(fs::exists(sock));
}

TEST_F(Notebooks, WebSocketStreams) {
  // Relay sends get all the time they need here, so a stream closed below was closed by its queue.
  r.timing.relay_send = 10min;
  use_echo_server();
  std::string id = sid(5);
  start(id);
  auto conn = relay.wait(id);
  ASSERT_TRUE(conn);
  ASSERT_EQ(conn->next_json(), json({{"ready", true}}));
  std::string base = "/nb/" + id + "/";
  std::vector<json> seen;  // every frame of the session, in order
  auto next = [&](const std::string& t, int64_t sid_, std::chrono::milliseconds timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto f = conn->next_json(timeout);
      if (!f) break;
      seen.push_back(*f);
      if (f->value("t", "") == t && f->value("id", int64_t(-1)) == sid_) return *f;
    }
    return json::object();
  };
  auto open = [&](int64_t sid_, const std::string& path, json headers = json::array()) {
    conn->send_json({{"t", "ws_open"}, {"id", sid_}, {"path", path}, {"protocols", {"echo.v1"}}, {"headers", headers}});
  };
  auto msg = [&](int64_t sid_, const std::string& data, bool bin) {
    conn->send_json({{"t", "ws_msg"}, {"id", sid_}, {"bin", bin}, {"data", Signer::base64(data)}});
  };
  auto data_of = [](const json& f) { return *guard::DecodeBase64(f.value("data", "")); };

  // Only the cookie, origin and user agent reach the notebook server; "Host" sets the host.
  open(1, base + "api/kernels/k/channels",
       json::array({json::array({"Cookie", "c=1"}), json::array({"origin", "https://nb.example"}),
                    json::array({"User-Agent", "browser"}), json::array({"Authorization", "Bearer secret"}),
                    json::array({"X-Other", "x"}), json::array({"Cookie", "d=2\r\nX-Injected: 1"}),
                    json::array({"Host", "nb.example"})}));
  auto opened = next("ws_opened", 1);
  EXPECT_EQ(opened.value("protocol", ""), "echo.v1") << opened.dump();
  for (auto key : {"t", "id", "body", "protocol", "bin", "data"}) EXPECT_TRUE(opened.contains(key)) << key;
  auto got = json::parse(data_of(next("ws_msg", 1)));
  EXPECT_EQ(got["Cookie"], "c=1");
  EXPECT_EQ(got["Origin"], "https://nb.example");
  EXPECT_EQ(got["User-Agent"], "browser");
  EXPECT_EQ(got["Host"], "nb.example");
  for (auto name : {"Authorization", "X-Other", "X-Injected"}) EXPECT_FALSE(got.contains(name)) << name;

  msg(1, "hello", false);
  auto back = next("ws_msg", 1);
  EXPECT_EQ(back.value("bin", true), false);
  EXPECT_EQ(data_of(back), "hello");
  msg(1, std::string("\x00\x01\x02", 3), true);
  back = next("ws_msg", 1);
  EXPECT_EQ(back.value("bin", false), true);
  EXPECT_EQ(data_of(back), std::string("\x00\x01\x02", 3));

  // An id that is already open gets no answer; a message for an unknown id is ignored.
  open(1, base + "again");
  msg(99, "nobody", false);
  msg(1, "still-one", false);
  EXPECT_EQ(data_of(next("ws_msg", 1)), "still-one");

  // A close from the relay is answered with one close; the id can then be opened again.
  conn->send_json({{"t", "ws_close"}, {"id", 1}});
  EXPECT_EQ(next("ws_close", 1).value("id", 0), 1);
  open(1, base + "reopened");
  EXPECT_EQ(next("ws_opened", 1).value("id", 0), 1);
  msg(1, "again", false);
  EXPECT_EQ(data_of(next("ws_msg", 1)), "again");
  conn->send_json({{"t", "ws_close"}, {"id", 1}});
  EXPECT_EQ(next("ws_close", 1).value("id", 0), 1);

  // A path outside the base path is closed at once.
  open(2, "/elsewhere/socket");
  EXPECT_EQ(next("ws_close", 2).value("id", 0), 2);

  // A header too long to be sent, or an answer with one, closes only that stream.
  open(4, base + "big-cookie", json::array({json::array({"Cookie", std::string(kBigField, 'c')})}));
  EXPECT_EQ(next("ws_close", 4).value("id", 0), 4);
  open(5, base + "bighead");
  EXPECT_EQ(next("ws_close", 5).value("id", 0), 5);

  // A notebook side that does not read: once 256 frames wait for it, the next one closes the
  // stream (the socket itself holds far less than the 400 sent).
  open(3, base + "stall");
  ASSERT_EQ(next("ws_opened", 3).value("id", 0), 3);
  std::string chunk(64 << 10, 'z');
  for (int i = 0; i < 400; ++i) msg(3, chunk, true);
  EXPECT_EQ(next("ws_close", 3, 60s).value("id", 0), 3);

  // 64 streams are open at once; the 65th is refused.
  for (int i = 0; i < 64; ++i) open(100 + i, base + "s" + std::to_string(i));
  std::set<int64_t> opened_ids;  // the streams open in any order
  while (opened_ids.size() < 64) {
    auto f = conn->next_json(30s);
    ASSERT_TRUE(f) << opened_ids.size() << " streams opened";
    seen.push_back(*f);
    if (f->value("t", "") == "ws_opened") opened_ids.insert(f->value("id", int64_t(0)));
  }
  EXPECT_EQ(*opened_ids.begin(), 100);
  EXPECT_EQ(*opened_ids.rbegin(), 163);
  open(164, base + "one-too-many");
  EXPECT_EQ(next("ws_close", 164).value("id", 0), 164);

  r.End(id);
  wait_all();
  // Every frame the session sent has arrived by now: count the answers per stream.
  while (auto f = conn->next_json(30s)) seen.push_back(*f);
  conn->finish();
  auto count = [&](const std::string& t, int64_t sid_) {
    return std::count_if(seen.begin(), seen.end(), [&](const json& f) {
      return f.value("t", "") == t && f.value("id", int64_t(-1)) == sid_;
    });
  };
  EXPECT_EQ(count("ws_opened", 1), 2);
  EXPECT_EQ(count("ws_close", 1), 2);
  EXPECT_EQ(count("ws_msg", 99) + count("ws_close", 99), 0);
  EXPECT_EQ(count("ws_close", 3), 1);
  EXPECT_EQ(count("ws_opened", 164), 0);
  EXPECT_EQ(count("ws_close", 164), 1);
}

TEST_F(Notebooks, ASessionThatFaultsLeavesTheLiveSet) {
  int starts = 0;
  r.jupyter = [&](const common::ContextPtr&, const NotebookStart&) -> common::Result<std::function<void()>> {
    ++starts;
    throw std::runtime_error("the starter broke");
  };
  std::string id = sid(10);
  std::string env = signer.envelope(notebook_order(id).dump());
  // The fault goes on to the task's own catch; the session has ended with its line, and the same
  // order runs again.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::string fault;
    std::thread t([&] {
      try {
        r.Run(common::Context::background(), id, env);
      } catch (const std::runtime_error& e) {
        fault = e.what();
      }
    });
    t.join();
    if (auto conn = relay.wait(id)) conn->finish();
    EXPECT_EQ(fault, "the starter broke");
    EXPECT_EQ(starts, round);
    EXPECT_TRUE(r.live().empty());
    EXPECT_TRUE(last_log().starts_with("session " + id + " ended after ")) << last_log();
    EXPECT_TRUE(last_log().ends_with(": the starter broke")) << last_log();
  }
}

TEST_F(Notebooks, ServerThatNeverAnswers) {
  r.timing.notebook_ready = 200ms;
  r.jupyter = [](const common::ContextPtr&, const NotebookStart&) -> common::Result<std::function<void()>> {
    return std::function<void()>([] {});
  };
  std::string id = sid(6);
  start(id);
  auto conn = relay.wait(id);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->next_json(), json({{"error", "the notebook server did not start in time"}}));
  wait_all();
  conn->finish();
  EXPECT_TRUE(last_log().ends_with(": the notebook server did not start in time")) << last_log();

  r.jupyter = [](const common::ContextPtr&, const NotebookStart&) -> common::Result<std::function<void()>> {
    return common::fail("the notebook server could not be started");
  };
  std::string id2 = sid(7);
  start(id2);
  auto conn2 = relay.wait(id2);
  ASSERT_TRUE(conn2);
  EXPECT_EQ(conn2->next_json(), json({{"error", "the notebook server could not be started"}}));
  wait_all();
  conn2->finish();

  // A server whose every answer carries a header too long to read is not ready.
  use_echo_server();
  std::string id3 = sid(9);
  r.jupyter = [this, start_echo = r.jupyter](const common::ContextPtr& c, const NotebookStart& s) {
    auto stop = start_echo(c, s);
    echo->api_big_header = true;
    return stop;
  };
  start(id3);
  auto conn3 = relay.wait(id3);
  ASSERT_TRUE(conn3);
  EXPECT_EQ(conn3->next_json(), json({{"error", "the notebook server did not start in time"}}));
  wait_all();
  conn3->finish();
}

}  // namespace
