#include "agent/control/control.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <regex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "agent/common/files.h"

namespace fs = std::filesystem;
using namespace corvella_agent;
using namespace std::chrono_literals;

namespace {

// A plain HTTP/1.1 client on a raw socket, so that tests can send exactly the bytes they mean
// (odd headers, half a request, a huge header).
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server may close early (e.g. a header that is too large)
      done += static_cast<size_t>(n);
    }
  }
  // One answer whose body length is given by Content-Length; the connection stays open.
  std::string read_one() {
    std::string out;
    char ch;
    while (out.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd_, &ch, 1, 0) != 1) return out;
      out += ch;
    }
    std::smatch m;
    size_t length = 0;
    if (std::regex_search(out, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)")))
      length = std::stoul(m[1]);
    std::string body(length, '\0');
    size_t got = 0;
    while (got < length) {
      ssize_t n = ::recv(fd_, body.data() + got, length - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return out + body.substr(0, got);
  }
  // Whether the server closes the connection without sending anything (more).
  bool closed_silently() {
    char ch;
    ssize_t n = ::recv(fd_, &ch, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);  // not when the wait runs out
  }
  // Whether the connection is open and silent right now.
  bool open_now() {
    char ch;
    return ::recv(fd_, &ch, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  // Everything the server sends until it closes the connection.
  std::string read_all() {
    std::string out;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

Reply parse(const std::string& raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t v = line.find_first_not_of(' ', colon + 1);
    r.headers[name] = v == std::string::npos ? "" : line.substr(v);
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

Reply call(uint16_t port, const std::string& request) {
  RawClient c(port);
  EXPECT_TRUE(c.connected());
  c.send(request);
  return parse(c.read_all());
}

// A request that leaves the connection's fate to the server unless `close` asks to end it.
std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers, bool close = true) {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  for (auto& h : headers) r += h + "\r\n";
  return r + (close ? "Connection: close\r\n\r\n" : "\r\n");
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One server in a temporary folder, run on a thread of its own.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("corvella-control-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    dir = (root / "home" / "corvella").string();
  }
  void TearDown() override {
    stop();
    fs::remove_all(root);
  }

  control::Server& make(control::Server::Limits limits = {}) {
    server = std::make_unique<control::Server>(dir, limits);
    server->status = [this] {
      ++status_calls;
      control::Status s;
      s.version = "0.7.0";
      s.device_id = "dev-7";
      s.name = "box-1";
      s.server = "https://corvella.example";
      s.connected = true;
      s.can_run_jobs = false;
      s.models = nlohmann::ordered_json::parse(
          R"({"runtime":"/usr/bin/llama-server","models":[{"name":"m1","context_tokens":4096}],"installs":[]})");
      return s;
    };
    server->on_pause = [this](bool p) {
      std::lock_guard lock(mu);
      pause_calls.push_back(p);
    };
    server->logf = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
    return *server;
  }

  // Starts serving and waits until control.json is in place.
  void start() {
    ctx = common::Context::with_cancel(common::Context::background());
    std::promise<control::File> ready;
    auto got = ready.get_future();
    runner = std::thread([this, &ready] {
      result = server->Run(ctx, [&](const control::File& f) { ready.set_value(f); });
      if (!result) ready.set_value({});
    });
    file = got.get();
    ASSERT_FALSE(file.address.empty()) << result.error().text;
    port = static_cast<uint16_t>(std::stoi(file.address.substr(file.address.rfind(':') + 1)));
  }
  void stop() {
    if (!runner.joinable()) return;
    ctx->cancel();
    runner.join();
  }

  std::vector<std::string> good(const std::vector<std::string>& more = {}) {
    std::vector<std::string> h = {"Host: " + file.address, "Authorization: Bearer " + file.token};
    h.insert(h.end(), more.begin(), more.end());
    return h;
  }

  fs::path root;
  std::string dir;
  std::unique_ptr<control::Server> server;
  common::ContextPtr ctx;
  std::thread runner;
  common::Status result;
  control::File file;
  uint16_t port = 0;
  std::atomic<int> status_calls{0};
  std::mutex mu;
  std::vector<bool> pause_calls;
  std::vector<std::string> logs;
};

const char* kStatusBody =
    R"({"version":"0.7.0","device_id":"dev-7","name":"box-1","server":"https://corvella.example",)"
    R"("connected":true,"paused":false,"can_run_jobs":false,)"
    R"("models":{"runtime":"/usr/bin/llama-server","models":[{"name":"m1","context_tokens":4096}],"installs":[]}})"
    "\n";

// Every answer, routed or refused before routing, carries the same two headers; a call that was
// carried out keeps its connection, every refusal closes it.
TEST_F(ControlTest, ChecksRunInOrderHostTokenRoute) {
  control::Server::Limits limits;
  limits.header_time = 200ms;  // short, so the slow client is cut off quickly
  make(limits);
  start();
  const std::string host = "Host: " + file.address;
  const std::string auth = "Authorization: Bearer " + file.token;
  const std::string forbidden = "{\"error\":\"this is for the desktop app on this computer\"}\n";
  const std::string no_key = "{\"error\":\"the key in control.json is needed\"}\n";
  const std::string no_call = "{\"error\":\"no such call\"}\n";
  auto asking = [](const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers) {
    return request(method, target, headers, false);
  };
  struct Case {
    std::string name, bytes;
    int want;
    std::string body;
  } cases[] = {
      {"all right", asking("GET", "/v1/status", {host, auth}), 200, kStatusBody},
      {"query ignored", asking("GET", "/v1/status?fresh=1", {host, auth}), 200, kStatusBody},
      {"empty origin passes", asking("GET", "/v1/status", {host, auth, "Origin:"}), 200,
       kStatusBody},
      {"localhost as host",
       asking("GET", "/v1/status", {"Host: localhost:" + std::to_string(port), auth}), 403,
       forbidden},
      {"no host", asking("GET", "/v1/status", {auth}), 403, forbidden},
      {"host without port", asking("GET", "/v1/status", {"Host: 127.0.0.1", auth}), 403,
       forbidden},
      {"two hosts", asking("GET", "/v1/status", {host, host, auth}), 403, forbidden},
      {"origin with right token",
       asking("GET", "/v1/status", {host, auth, "Origin: http://127.0.0.1"}), 403, forbidden},
      {"wrong host and wrong token",
       asking("GET", "/v1/status", {"Host: evil.example", "Authorization: Bearer nope"}), 403,
       forbidden},
      {"origin on unknown path", asking("GET", "/nowhere", {host, auth, "Origin: null"}), 403,
       forbidden},
      {"no token", asking("GET", "/v1/status", {host}), 401, no_key},
      {"lower-case bearer",
       asking("GET", "/v1/status", {host, "Authorization: bearer " + file.token}), 401, no_key},
      {"two spaces", asking("GET", "/v1/status", {host, "Authorization: Bearer  " + file.token}),
       401, no_key},
      {"token of an earlier start",
       asking("GET", "/v1/status", {host, "Authorization: Bearer " + std::string(64, 'a')}), 401,
       no_key},
      {"token cut short",
       asking("GET", "/v1/status", {host, "Authorization: Bearer " + file.token.substr(0, 63)}),
       401, no_key},
      {"bare token", asking("GET", "/v1/status", {host, "Authorization: " + file.token}), 401,
       no_key},
      {"unknown path with wrong token",
       asking("GET", "/nowhere", {host, "Authorization: Bearer x"}), 401, no_key},
      {"unknown path", asking("GET", "/nowhere", {host, auth}), 404, no_call},
      {"trailing slash", asking("GET", "/v1/status/", {host, auth}), 404, no_call},
      {"post on status", asking("POST", "/v1/status", {host, auth, "Content-Length: 0"}), 404,
       no_call},
      {"get on pause", asking("GET", "/v1/pause", {host, auth}), 404, no_call},
      {"get on resume", asking("GET", "/v1/resume", {host, auth}), 404, no_call},
      {"put on pause", asking("PUT", "/v1/pause", {host, auth, "Content-Length: 0"}), 404,
       no_call},
      {"upper-case path", asking("GET", "/V1/STATUS", {host, auth}), 404, no_call},
      // Refused before any check: the header never arrived whole, or is not HTTP.
      {"slow client stops inside its header",
       "GET /v1/status HTTP/1.1\r\n" + host + "\r\n" + auth + "\r\n", 408, ""},
      {"huge header",
       "GET /v1/status HTTP/1.1\r\n" + host + "\r\n" + auth + "\r\nX-Fill: " +
           std::string(200 * 1024, 'x') + "\r\n\r\n",
       431, ""},
      {"not http", "HELLO THERE\r\n\r\n", 400, ""},
      {"broken header line", "GET /v1/status HTTP/1.1\r\nHost " + file.address + "\r\n\r\n",
       400, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = status_calls;
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send(c.bytes);
    Reply r = parse(client.read_one());
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(r.body, c.body);
    if (c.want == 200)
      EXPECT_TRUE(client.open_now());
    else
      EXPECT_TRUE(client.closed_silently());
    // A refused call never reaches the status callback.
    EXPECT_EQ(status_calls - before, c.want == 200 ? 1 : 0);
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(pause_calls.empty());
  EXPECT_FALSE(server->Paused());
  EXPECT_FALSE(common::exists(server->mark()));
}

TEST_F(ControlTest, HeadOnStatusIsNoSuchCallWithoutBody) {
  make();
  start();
  Reply r = call(port, request("HEAD", "/v1/status", good()));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers["content-length"], "25");
}

// A connection kept open between calls is not cut while it is idle: the header's time limit
// starts with a call's first byte, so a client that calls every few seconds never meets it.
TEST_F(ControlTest, KeptConnectionIsNotCutBetweenCalls) {
  control::Server::Limits limits;
  limits.header_time = 250ms;
  make(limits);
  start();
  RawClient c(port);
  ASSERT_TRUE(c.connected());
  const std::string keep =
      "GET /v1/status HTTP/1.1\r\nHost: " + file.address + "\r\nAuthorization: Bearer " + file.token +
      "\r\n\r\n";
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    c.send(keep);
    Reply r = parse(c.read_one());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kStatusBody);
    std::this_thread::sleep_for(600ms);  // idle for longer than the header's time limit
  }
  // Two calls sent at once are both answered, in order.
  c.send(keep + keep);
  EXPECT_EQ(parse(c.read_one()).body, kStatusBody);
  EXPECT_EQ(parse(c.read_one()).body, kStatusBody);
  // A call that stops inside its header still meets the limit.
  c.send("GET /v1/status HTTP/1.1\r\nHost: " + file.address + "\r\n");
  EXPECT_EQ(parse(c.read_all()).status, 408);

  // Stopping closes a kept connection that waits for its next call.
  RawClient idle(port);
  idle.send(keep);
  EXPECT_EQ(parse(idle.read_one()).status, 200);
  stop();
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_TRUE(result);
}

// Connections that never send a request cannot shut the desktop out: past the cap, the one that
// has waited longest gives way, and a good call is answered at once.
TEST_F(ControlTest, IdleFloodGivesWayToAGoodCall) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;  // both ends of every connection live in this process
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 1200) GTEST_SKIP() << "too few descriptors";
  control::Server::Limits limits;
  limits.header_time = 10min;  // no connection leaves by running out of time
  make(limits);
  start();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  Reply r = call(port, request("GET", "/v1/status", good()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kStatusBody);
  EXPECT_TRUE(idle.front()->closed_silently());  // the oldest went, without an answer
}

// A connection whose call is in flight is not idle: a newcomer at the cap pushes out the one that
// waits for a request, and is itself closed when every connection is in a call.
TEST_F(ControlTest, CallInFlightKeepsItsConnectionAtTheCap) {
  control::Server::Limits limits;
  limits.connections = 2;
  limits.header_time = 10min;  // no connection leaves by running out of time
  make(limits);
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::atomic<int> pausing{0};
  server->on_pause = [&](bool) {
    if (pausing++ == 0) entered.set_value();
    release_f.wait();
  };
  start();
  auto pause = std::async(std::launch::async, [&] {
    return call(port, request("POST", "/v1/pause", good({"Content-Length: 0"})));
  });
  entered.get_future().wait();
  RawClient waiting(port);
  ASSERT_TRUE(waiting.connected());
  Reply r = call(port, request("GET", "/v1/status", good()));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(waiting.closed_silently());

  // Both places taken by calls in flight: the status call's callback is held too.
  std::promise<void> status_entered;
  std::atomic<int> statuses{0};
  auto status = server->status;
  server->status = [&] {
    if (statuses++ == 0) {
      status_entered.set_value();
      release_f.wait();
    }
    return status();
  };
  auto held = std::async(std::launch::async,
                         [&] { return call(port, request("GET", "/v1/status", good())); });
  status_entered.get_future().wait();
  RawClient turned_away(port);
  EXPECT_TRUE(turned_away.closed_silently());

  release.set_value();
  EXPECT_EQ(pause.get().status, 200);
  EXPECT_EQ(held.get().status, 200);
}

TEST_F(ControlTest, ControlFileIsPrivateExactAndGoneAfterStop) {
  make();
  mode_t old = ::umask(0);  // even a permissive umask must not open the file to others
  start();
  ::umask(old);
  auto text = common::read_file(server->file());
  ASSERT_TRUE(text);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      *text, m, std::regex(R"re(\{"address":"127\.0\.0\.1:(\d+)","token":"([0-9a-f]{64})","pid":(\d+)\})re")))
      << *text;
  EXPECT_EQ(m[1].str(), std::to_string(port));
  EXPECT_EQ(m[2].str(), file.token);
  EXPECT_EQ(m[3].str(), std::to_string(::getpid()));
  EXPECT_EQ(mode_of(server->file()), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_FALSE(common::exists(server->file() + ".tmp"));

  stop();
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_FALSE(common::exists(server->file()));

  // A new start draws a new token: the old one no longer opens anything.
  std::string old_token = file.token;
  start();
  EXPECT_NE(file.token, old_token);
  Reply r = call(port, request("GET", "/v1/status",
                               {"Host: " + file.address, "Authorization: Bearer " + old_token}));
  EXPECT_EQ(r.status, 401);
}

TEST_F(ControlTest, PauseAndResumeKeepTheMarker) {
  make();
  server->Open();
  start();
  auto post = [&](const std::string& path) {
    return call(port, request("POST", path, good({"Content-Length: 0"})));
  };
  auto paused_in = [](const Reply& r) { return nlohmann::json::parse(r.body).at("paused"); };

  for (int i = 0; i < 2; ++i) {  // the second pause changes nothing
    Reply r = post("/v1/pause");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(paused_in(r), true);
    EXPECT_TRUE(r.body.ends_with("}\n"));
  }
  EXPECT_TRUE(server->Paused());
  EXPECT_EQ(mode_of(server->mark()), 0600u);
  EXPECT_EQ(fs::file_size(server->mark()), 0u);
  EXPECT_EQ(paused_in(call(port, request("GET", "/v1/status", good()))), true);

  Reply r = post("/v1/resume");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(paused_in(r), false);
  EXPECT_FALSE(common::exists(server->mark()));
  EXPECT_EQ(post("/v1/resume").status, 200);  // not paused: nothing is touched

  // Paused, but the marker was deleted by hand: resuming still succeeds.
  EXPECT_EQ(post("/v1/pause").status, 200);
  fs::remove(server->mark());
  EXPECT_EQ(paused_in(post("/v1/resume")), false);

  std::lock_guard lock(mu);
  EXPECT_EQ(pause_calls, (std::vector<bool>{true, false, true, false}));
}

TEST_F(ControlTest, PauseSurvivesARestart) {
  make();
  server->Open();
  start();
  ASSERT_EQ(call(port, request("POST", "/v1/pause", good({"Content-Length: 0"}))).status, 200);
  stop();
  EXPECT_FALSE(common::exists(server->file()));
  EXPECT_TRUE(common::exists(server->mark()));  // the marker outlives the run

  make();  // the next agent in the same folder
  EXPECT_FALSE(server->Paused());  // nothing is read before `open`
  server->Open();
  EXPECT_TRUE(server->Paused());
  start();
  Reply r = call(port, request("GET", "/v1/status", good()));
  EXPECT_EQ(nlohmann::json::parse(r.body).at("paused"), true);
}

TEST_F(ControlTest, AnythingNamedLikeTheMarkerCountsAsPaused) {
  make();
  fs::create_directories(dir);
  fs::create_symlink(root / "missing", server->mark());
  server->Open();
  EXPECT_TRUE(server->Paused());
  EXPECT_FALSE(control::Server::Paused(nullptr));  // control API off: never paused
}

TEST_F(ControlTest, MarkerThatCannotChangeKeepsTheFlag) {
  make();
  server->Open();
  start();
  // A folder where the marker goes: it can be neither written as a file nor deleted.
  fs::create_directories(fs::path(server->mark()) / "inside");
  Reply r = call(port, request("POST", "/v1/pause", good({"Content-Length: 0"})));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"the change could not be saved on this computer\"}\n");
  EXPECT_FALSE(server->Paused());

  // The same folder while paused: resuming fails and the machine stays paused.
  stop();
  make();
  server->Open();
  ASSERT_TRUE(server->Paused());
  start();
  r = call(port, request("POST", "/v1/resume", good({"Content-Length: 0"})));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(server->Paused());

  std::lock_guard lock(mu);
  EXPECT_TRUE(pause_calls.empty());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].starts_with("could not remember the pause: ")) << logs[0];
}

TEST_F(ControlTest, StatusWithoutCallbackIsEmpty) {
  server = std::make_unique<control::Server>(dir);
  start();
  Reply r = call(port, request("GET", "/v1/status", good()));
  EXPECT_EQ(r.body,
            R"({"version":"","device_id":"","name":"","server":"","connected":false,)"
            R"("paused":false,"can_run_jobs":false,"models":null})"
            "\n");
}

// A pause whose callback is still stopping the model host and a resume asked meanwhile: the resume
// waits, so the last callback the host sees agrees with the flag.
TEST_F(ControlTest, PauseAndResumeRunOneAtATime) {
  server = std::make_unique<control::Server>(dir);
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::vector<std::string> events;
  std::mutex ev_mu;
  server->on_pause = [&](bool p) {
    {
      std::lock_guard lock(ev_mu);
      events.push_back(p ? "pause begins" : "resume begins");
    }
    if (p) {
      entered.set_value();
      release_f.wait();
    }
    std::lock_guard lock(ev_mu);
    events.push_back(p ? "pause ends" : "resume ends");
  };
  fs::create_directories(dir);
  std::thread a([&] { EXPECT_TRUE(server->set(true)); });
  entered.get_future().wait();
  std::thread b([&] { EXPECT_TRUE(server->set(false)); });
  std::this_thread::sleep_for(50ms);  // give a wrong order the chance to show
  release.set_value();
  a.join();
  b.join();
  EXPECT_EQ(events, (std::vector<std::string>{"pause begins", "pause ends", "resume begins",
                                              "resume ends"}));
  EXPECT_FALSE(server->Paused());
  EXPECT_FALSE(common::exists(server->mark()));
}

// Stopping closes idle connections at once and lets a call in flight finish.
TEST_F(ControlTest, StopLetsACallInFlightFinish) {
  make();
  std::promise<void> entered, release;
  server->on_pause = [&](bool) {
    entered.set_value();
    release.get_future().wait();
  };
  start();
  RawClient idle(port);  // connected, never sends anything
  ASSERT_TRUE(idle.connected());
  auto answer = std::async(std::launch::async, [&] {
    return call(port, request("POST", "/v1/pause", good({"Content-Length: 0"})));
  });
  entered.get_future().wait();
  ctx->cancel();
  release.set_value();
  Reply r = answer.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(idle.read_all(), "");  // closed without an answer
  runner.join();
  EXPECT_TRUE(result);
  EXPECT_FALSE(common::exists(server->file()));
}

// A status callback that fails unexpectedly ends that call's connection; the server serves on.
TEST_F(ControlTest, FailingCallbackEndsOnlyItsCall) {
  make();
  std::atomic<bool> fail{true};
  auto status = server->status;
  server->status = [&] {
    if (fail) throw std::runtime_error("model report unreadable");
    return status();
  };
  start();
  EXPECT_EQ(call(port, request("GET", "/v1/status", good())).status, 0);  // closed, no answer
  fail = false;
  Reply r = call(port, request("GET", "/v1/status", good()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kStatusBody);
  std::lock_guard lock(mu);
  EXPECT_EQ(logs, (std::vector<std::string>{"a call to the control API failed: model report unreadable"}));
}

TEST_F(ControlTest, StartFailureLeavesNothingBehind) {
  fs::create_directories(root);
  std::ofstream(root / "home") << "a file where the folder should be";
  control::Server s(dir);
  auto ctx = common::Context::with_cancel(common::Context::background());
  auto r = s.Run(ctx);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("not a directory"), std::string::npos) << r.error().text;
}

}  // namespace
