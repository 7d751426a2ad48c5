// The link against the service double's device socket on loopback, with short periods.
#include "agent/link/link.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/link/wire.h"
#include "testing/double/device_socket.h"

namespace corvella_agent::link {
namespace {

using namespace std::chrono_literals;
using common::Context;
using common::ContextPtr;
using corvella_testing::DeviceSocket;
using corvella_testing::ServiceDouble;
using nlohmann::json;
using Frames = std::vector<DeviceSocket::Frame>;

const std::string kDevice = "dev-1";
const std::string kToken = "cvd_s3cr/t+tok en";  // needs escaping in the query

// A latch that tests release by hand; waiting also ends when `ctx` stops.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // True when released, false when the context stopped first.
  bool wait(const ContextPtr& ctx) {
    uint64_t hook = ctx->on_cancel([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open || ctx->done(); });
    bool released = open;
    lock.unlock();
    ctx->remove_callback(hook);
    return released;
  }
};

class LinkTest : public ::testing::Test {
 protected:
  ServiceDouble service;
  DeviceSocket socket{service, kDevice, kToken};
  Client client;
  ContextPtr ctx = Context::background();
  std::thread runner;
  std::optional<common::Status> result;
  std::atomic<bool> finished{false};

  mutable std::mutex log_mu;
  std::vector<std::string> lines;

  void SetUp() override {
    client.Server = service.base_url();
    client.DeviceID = kDevice;
    client.Token = kToken;
    client.Logf = [this](const std::string& m) {
      std::lock_guard lock(log_mu);
      lines.push_back(m);
    };
    // Nothing periodic happens unless a test asks for it.
    client.tuning.socket_heartbeat = 1h;
    client.tuning.readings_period = 1h;
    client.tuning.second = 10ms;
    client.tuning.millisecond = 20us;
    client.MinBackoff = 1ms;
    client.MaxBackoff = 4ms;
  }

  void TearDown() override { stop(); }

  void start() {
    runner = std::thread([this] {
      result = client.Run(ctx);
      finished = true;
    });
  }
  void stop() {
    ctx->cancel();
    if (runner.joinable()) runner.join();
  }

  std::vector<std::string> log() const {
    std::lock_guard lock(log_mu);
    return lines;
  }
  bool logged(const std::string& needle) const {
    for (const auto& l : log())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  bool wait_log(const std::string& needle, std::chrono::milliseconds timeout = 10s) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (logged(needle)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Waits for the join and its first readings on connection `n`.
  void joined(int n = 1) {
    ASSERT_TRUE(socket.wait_until([n](const Frames& fs) {
      for (const auto& f : fs)
        if (f.connection == n && f.event == "heartbeat" && f.topic != "phoenix") return true;
      return false;
    })) << "no readings after the join on connection " << n;
  }

  static size_t count(const Frames& fs, const std::string& event, int connection = 0) {
    size_t n = 0;
    for (const auto& f : fs)
      if (f.event == event && (connection == 0 || f.connection == connection)) ++n;
    return n;
  }
  size_t count(const std::string& event) const { return count(socket.frames(), event); }

  // The first frame of `event` whose payload has `key` equal to `value`.
  std::optional<DeviceSocket::Frame> wait_answer(const std::string& event, const std::string& key,
                                                 const json& value, std::chrono::milliseconds timeout = 10s) {
    std::optional<DeviceSocket::Frame> found;
    socket.wait_until(
        [&](const Frames& fs) {
          for (const auto& f : fs) {
            if (f.event == event && f.payload.is_object() && f.payload.value(key, json()) == value) {
              found = f;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
};

// --- joining, heartbeats and readings ---

TEST_F(LinkTest, JoinsTheDeviceTopicWithTheTokenAndReportsHardwareAndModels) {
  client.Inspect = [](const ContextPtr&) { return json{{"cpu", "test"}}; };
  client.Models = [] { return json{{"models", json::array({"m1"})}}; };
  std::atomic<int> connected{0};
  client.OnConnected = [&](bool on) { connected += on ? 1 : -1; };
  std::string pinned;
  client.OnManifestKey = [&](const std::string& key) { pinned = key; };
  client.Workloads["cpu-hash@1"] = [](const ContextPtr&, const json&) -> common::Result<nlohmann::ordered_json> {
    return nlohmann::ordered_json::object();
  };
  client.Workloads["a-first@1"] = client.Workloads["cpu-hash@1"];
  socket.set_join_response({{"approval", "approved"}, {"manifest_key", "abcd"}, {"heartbeat_sec", 10}});
  start();
  joined();

  auto upgrade = service.requests_to("/device/websocket");
  ASSERT_FALSE(upgrade.empty());
  EXPECT_EQ(upgrade[0].param("token"), kToken);
  EXPECT_EQ(upgrade[0].param("vsn"), "2.0.0");

  auto join = socket.frames().front();
  EXPECT_EQ(join.raw, R"(["1","1","device:dev-1","phx_join",{}])");
  auto inspect = socket.wait_frame("inspect");
  ASSERT_TRUE(inspect);
  EXPECT_EQ(inspect->payload, json({{"cpu", "test"}}));
  auto models = socket.wait_frame("models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->payload["models"], json::array({"m1"}));

  auto readings = socket.frames("heartbeat").front();
  EXPECT_EQ(readings.join_ref, "1");
  EXPECT_EQ(readings.topic, "device:dev-1");
  EXPECT_EQ(readings.raw,
            R"(["1",")" + readings.ref.get<std::string>() +
                R"(","device:dev-1","heartbeat",{"state":"idle","workloads":["a-first@1","cpu-hash@1"],"can_run_jobs":false}])");
  EXPECT_EQ(connected.load(), 1);
  EXPECT_EQ(pinned, "abcd");
  EXPECT_TRUE(logged("connected; hardware review: approved; reporting every 100ms"));

  // Every frame the agent sent takes the next ref.
  auto all = socket.frames();
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].ref, std::to_string(i + 1)) << all[i].raw;

  stop();
  EXPECT_EQ(result->error().text, "context canceled");
  EXPECT_EQ(connected.load(), 0);
}

TEST_F(LinkTest, ReadingsCarryWhatTheCallbackGives) {
  struct Case {
    std::string name;
    Readings readings;
    std::string want;
  } cases[] = {
      {"absent keys stay out", Readings{"paused"}, R"({"state":"paused","workloads":[],"can_run_jobs":false})"},
      {"gpus with unknown figures",
       Readings{"idle", 50, std::vector<GPUReading>{{1.0, 2.0, std::nullopt, 40.0, std::nullopt}}, std::nullopt, 1.5, 2.5},
       R"({"state":"idle","workloads":[],"can_run_jobs":false,"share_pct":50,"gpus":[{"util_pct":1.0,"memory_used_mb":2.0,"memory_total_mb":null,"temperature_c":40.0,"power_w":null}],"power_w":null,"net_rx_kbps":1.5,"net_tx_kbps":2.5})"},
      {"an empty gpu list, one rate only", Readings{"idle", std::nullopt, std::vector<GPUReading>{}, 7.0, 1.0},
       R"({"state":"idle","workloads":[],"can_run_jobs":false,"gpus":[],"power_w":7.0})"},
  };
  std::atomic<size_t> which{0};
  client.Readings = [&] { return cases[which.load()].readings; };
  client.Job = [](const ContextPtr&, const std::string&, const std::string&) {};
  client.tuning.readings_period = 5ms;
  start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    which = i;
    // Readings gathered before the switch may still arrive: wait for the first with the new value.
    const json want = json::parse(cases[i].want);
    std::optional<DeviceSocket::Frame> f;
    socket.wait_until([&](const Frames& fs) {
      for (const auto& x : fs)
        if (x.event == "heartbeat" && x.topic != "phoenix" && x.payload == want) f = x;
      return f.has_value();
    });
    ASSERT_TRUE(f) << "no readings with " << cases[i].want;
    EXPECT_NE(f->raw.find(cases[i].want), std::string::npos) << f->raw;  // and in this key order
  }
}

TEST_F(LinkTest, JobsAreOnlyOfferedWithACallbackAndBoxing) {
  struct Case {
    bool can_box;
    bool job_callback;
    bool want;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    ctx = Context::background();
    client.CanRunJobs = c.can_box;
    client.Job = c.job_callback ? [](const ContextPtr&, const std::string&, const std::string&) {}
                                : std::function<void(const ContextPtr&, const std::string&, const std::string&)>();
    int n = socket.connections() + 1;
    start();
    joined(n);
    stop();
    auto fs = socket.frames("heartbeat");
    EXPECT_EQ(fs.back().payload["can_run_jobs"], c.want);
  }
}

TEST_F(LinkTest, SocketHeartbeatsAndReadingsFollowTheirPeriods) {
  client.tuning.socket_heartbeat = 5ms;
  socket.set_join_response({{"heartbeat_sec", 1}});  // 10 ms here
  start();
  ASSERT_TRUE(socket.wait_until([](const Frames& fs) {
    size_t hb = 0, readings = 0;
    for (const auto& f : fs) {
      if (f.topic == "phoenix" && f.event == "heartbeat") {
        ++hb;
        EXPECT_TRUE(f.join_ref.is_null());
        EXPECT_EQ(f.payload, json::object());
      }
      if (f.topic == "device:dev-1" && f.event == "heartbeat") ++readings;
    }
    return hb >= 3 && readings >= 3;
  }));
}

TEST_F(LinkTest, HeartbeatSecBelowOneKeepsThePeriod) {
  client.tuning.readings_period = 30s;
  struct Case {
    json heartbeat_sec;
    std::string want;
  } cases[] = {{0, "reporting every 30s"}, {-5, "reporting every 30s"}, {3, "reporting every 30ms"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.heartbeat_sec.dump());
    {
      std::lock_guard lock(log_mu);
      lines.clear();
    }
    ctx = Context::background();
    socket.set_join_response({{"heartbeat_sec", c.heartbeat_sec}});
    int before = socket.connections();
    start();
    ASSERT_TRUE(socket.wait_connections(before + 1));
    EXPECT_TRUE(wait_log(c.want));
    stop();
  }
}

TEST_F(LinkTest, LaterRepliesSetThePeriodAndMayAskForReconcile) {
  // Replies to readings: heartbeat_sec 0 with reconcile starts nothing; heartbeat_sec 15 with
  // reconcile starts one and the period becomes 15 s (150 ms here).
  socket.reply_once("heartbeat", {{"status", "ok"}, {"response", {{"heartbeat_sec", 0}, {"reconcile", true}}}});
  start();
  joined();
  ASSERT_TRUE(socket.wait_frame("heartbeat", 1));
  socket.push("approval", {{"approval", "approved"}});  // a round trip through the loop
  ASSERT_TRUE(wait_log("hardware review: approved"));
  EXPECT_EQ(count("reconcile"), 0u);

  socket.reply_once("heartbeat", {{"status", "ok"}, {"response", {{"heartbeat_sec", 15}, {"reconcile", true}}}});
  socket.push("task", {{"id", "x"}, {"workload", "none"}});  // rejected, and readings follow at once
  auto reconcile = socket.wait_frame("reconcile");
  ASSERT_TRUE(reconcile);
  EXPECT_EQ(reconcile->raw.substr(reconcile->raw.find("{")), R"({"tasks":[]}])");
  EXPECT_TRUE(logged("the server lost sight of this machine for a while; telling it what is held here"));
  // The period is now 150 ms: the next readings come on their own.
  auto readings_at = socket.frames("heartbeat").size();
  ASSERT_TRUE(socket.wait_frame("heartbeat", readings_at + 2));
}

TEST_F(LinkTest, RateLimitedDelaysTheNextReadingsByRetryMs) {
  client.tuning.millisecond = 40us;  // 5000 ms here: 200 ms
  socket.reply_once("heartbeat",
                    {{"status", "error"}, {"response", {{"reason", "rate_limited"}, {"retry_ms", 5000}}}});
  start();
  joined();
  auto second = socket.wait_frame("heartbeat", 2);
  ASSERT_TRUE(second) << "the readings period is an hour: only the retry brings the second readings";
  auto first = socket.frames("heartbeat").front();
  EXPECT_GE(second->at - first.at, 200ms);
  EXPECT_TRUE(logged("the server asked for fewer reports; waiting 200ms"));
}

TEST_F(LinkTest, AnErrorReplyWithAReasonIsLogged) {
  socket.reply_once("heartbeat", {{"status", "error"}, {"response", {{"reason", "too_fast"}}}});
  start();
  EXPECT_TRUE(wait_log("the server did not accept a report: too_fast"));
}

// --- join failures and reconnection ---

TEST_F(LinkTest, JoinRefusedOrUnansweredEndsTheConnection) {
  socket.refuse_joins("not_enrolled");
  start();
  ASSERT_TRUE(wait_log("connection lost (the server refused the join: not_enrolled); trying again in"));
  socket.refuse_joins("");
  stop();

  ctx = Context::background();
  client.tuning.join_limit = 30ms;
  socket.stall(true);
  start();
  EXPECT_TRUE(wait_log("connection lost (the server did not answer the join); trying again in"));
}

TEST_F(LinkTest, AnUnansweredUpgradeFailsAtTheOpenLimit) {
  client.tuning.open_limit = 50ms;
  socket.hold_upgrades(true);
  start();
  EXPECT_TRUE(wait_log("connection lost (could not connect: the server did not answer within 50ms); trying again in"));
  socket.hold_upgrades(false);
  // Upgrades held before the release may still be accepted by the double after the agent gave up
  // on them: any connection's readings will do.
  EXPECT_TRUE(socket.wait_frame("heartbeat"));
}

TEST_F(LinkTest, ForbiddenUpgradeEndsTheLinkForGood) {
  socket.refuse_upgrades(403);
  start();
  runner.join();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().text, "the server refused this device: its token is no longer valid");
  EXPECT_EQ(socket.refused_upgrades(), 1);
  EXPECT_FALSE(logged("trying again"));
}

TEST_F(LinkTest, AWrongTokenIsRefusedByTheService) {
  client.Token = "someone-else";
  start();
  runner.join();
  EXPECT_EQ(result->error().text, kTokenRefused);
}

// How long a connection lasted is read from a clock that only the test moves: refused
// connections last no time at all, however loaded the machine.
struct HandClock {
  std::atomic<std::chrono::nanoseconds::rep> at{0};
  void advance(std::chrono::nanoseconds d) { at += d.count(); }
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at.load())); };
  }
};

// The waits logged after line `from`.
std::vector<std::string> waits_in(const std::vector<std::string>& lines, size_t from = 0) {
  std::vector<std::string> waits;
  for (size_t i = from; i < lines.size(); ++i) {
    auto at = lines[i].find("trying again in ");
    if (at != std::string::npos) waits.push_back(lines[i].substr(at + 16));
  }
  return waits;
}

TEST_F(LinkTest, BackoffDoublesUpToItsLimitAndResetsAfterALongConnection) {
  HandClock clock;
  client.tuning.clock = clock.fn();
  client.MinBackoff = 40ms;
  client.MaxBackoff = 160ms;
  client.tuning.jitter = [] { return 0.0; };  // the lower bound: b/2
  socket.refuse_upgrades(500);
  start();
  for (int i = 0; i < 5000 && waits_in(log()).size() < 5; ++i) std::this_thread::sleep_for(1ms);
  auto refused = waits_in(log());
  ASSERT_GE(refused.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(refused.begin(), refused.begin() + 5),
            (std::vector<std::string>{"20ms", "40ms", "80ms", "80ms", "80ms"}));

  // A connection of exactly twice the longest wait keeps the back-off; one a little longer resets it.
  socket.refuse_upgrades(0);
  int n = socket.connections();
  struct Case {
    std::chrono::nanoseconds lasted;
    std::string want;
  } cases[] = {{320ms, "80ms"}, {320ms + 1ns, "20ms"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    joined(++n);
    size_t before = log().size();
    clock.advance(c.lasted);
    socket.drop();
    ASSERT_TRUE(socket.wait_connections(n + 1));
    auto after = waits_in(log(), before);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), c.want);
  }
}

TEST_F(LinkTest, JitterKeepsWaitsWithinTheirBounds) {
  HandClock clock;
  client.tuning.clock = clock.fn();
  client.MinBackoff = 40ms;
  client.MaxBackoff = 160ms;
  client.tuning.jitter = [] { return 1.0; };  // the upper bound: b
  socket.refuse_upgrades(500);
  start();
  ASSERT_TRUE(wait_log("trying again in 160ms"));
  stop();
  auto waits = waits_in(log());
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 3),
            (std::vector<std::string>{"40ms", "80ms", "160ms"}));
}

TEST_F(LinkTest, TheTokenNeverReachesTheLog) {
  // Failures of every kind: refused upgrades, a closed port, a refused join, a drop.
  socket.refuse_upgrades(500);
  start();
  ASSERT_TRUE(wait_log("could not connect"));
  socket.refuse_upgrades(0);
  socket.refuse_joins("nope");
  ASSERT_TRUE(wait_log("the server refused the join"));
  socket.refuse_joins("");
  stop();

  ctx = Context::background();
  client.Server = "http://127.0.0.1:1";  // nothing listens there
  start();
  ASSERT_TRUE(wait_log("could not connect"));
  stop();
  for (const auto& l : log()) {
    EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    EXPECT_EQ(l.find("s3cr"), std::string::npos) << l;
  }
}

TEST_F(LinkTest, PlainHttpToAnotherHostIsNeverTried) {
  client.Server = "http://corvella.example";
  start();
  EXPECT_TRUE(wait_log("refusing to send the device token over plain http"));
  stop();
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(LinkTest, StoppingClosesTheConnectionAndEndsRun) {
  start();
  joined();
  stop();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error().text, "context canceled");
  EXPECT_FALSE(logged("connection lost"));
  // The service sees the connection end.
  for (int i = 0; i < 1000 && socket.connected(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(socket.connected());
}

TEST_F(LinkTest, TalksToAnHttpsServiceOverWss) {
  ServiceDouble tls_service(ServiceDouble::Options{.tls = true});
  DeviceSocket tls_socket(tls_service, kDevice, kToken);
  ::setenv("SSL_CERT_FILE", tls_service.ca_file().c_str(), 1);
  client.Server = tls_service.base_url("localhost") + "/";
  start();
  ASSERT_TRUE(tls_socket.wait_frame("heartbeat"));
  stop();
  EXPECT_EQ(tls_socket.frames().front().event, "phx_join");
}

// --- events and their answers ---

class EventTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    client.Workloads["echo@1"] = [](const ContextPtr&, const json& input) -> common::Result<nlohmann::ordered_json> {
      return nlohmann::ordered_json{{"echo", input}};
    };
    client.Workloads["fail@1"] = [](const ContextPtr&, const json&) -> common::Result<nlohmann::ordered_json> {
      return common::fail("the workload broke");
    };
    client.ModelOrder = [](const std::string& verb, const std::string& order) -> common::Status {
      if (verb == "install" && order == R"({"name":"m"})") return {};
      return common::fail(verb == "remove" ? "not_found" : "invalid");
    };
    client.Infer = [](const ContextPtr&, const std::string& model, const std::string& body) {
      return InferAnswer{200, json{{"model", model}, {"body", json::parse(body)}}.dump()};
    };
    client.InferStream = [](const ContextPtr&, const std::string&, const std::string&, const Emit& emit) {
      EXPECT_TRUE(emit(R"({"piece":1})"));
      EXPECT_TRUE(emit(R"({"piece":2})"));
      return InferAnswer{200, R"({"done":true})"};
    };
  }
};

TEST_F(EventTest, EachEventGetsItsAnswer) {
  struct Case {
    std::string name;
    std::string event;
    json payload;
    std::vector<std::pair<std::string, json>> answers;  // in order
  } cases[] = {
      {"a task runs its workload", "task", {{"id", "t1"}, {"workload", "echo@1"}, {"input", {{"n", 1}}}},
       {{"task_result", {{"task_id", "t1"}, {"result", {{"echo", {{"n", 1}}}}}}}}},
      {"a failing task is rejected with the failure", "task", {{"id", "t2"}, {"workload", "fail@1"}},
       {{"task_reject", {{"task_id", "t2"}, {"reason", "the workload broke"}}}}},
      {"an unknown workload is rejected", "task", {{"id", "t3"}, {"workload", "nope@1"}},
       {{"task_reject", {{"task_id", "t3"}, {"reason", "this agent cannot run it now"}}}}},
      {"an install order", "model_install", {{"id", "o1"}, {"order", {{"name", "m"}}}},
       {{"model_result", {{"id", "o1"}, {"ok", true}}}}},
      {"a refused remove", "model_remove", {{"id", "o2"}, {"order", {{"name", "m"}}}},
       {{"model_result", {{"id", "o2"}, {"ok", false}, {"error", "not_found"}}}}},
      {"an order that does not parse", "model_install", {{"id", "o3"}, {"order", "garbage"}},
       {{"model_result", {{"id", "o3"}, {"ok", false}, {"error", "invalid"}}}}},
      {"a plain inference", "infer", {{"id", "i1"}, {"model", "m"}, {"body", {{"q", 1}}}},
       {{"infer_result", {{"id", "i1"}, {"status", 200}, {"body", {{"model", "m"}, {"body", {{"q", 1}}}}}}}}},
      {"a streamed inference", "infer", {{"id", "i2"}, {"model", "m"}, {"body", json::object()}, {"stream", true}},
       {{"infer_chunk", {{"id", "i2"}, {"data", {{"piece", 1}}}}},
        {"infer_chunk", {{"id", "i2"}, {"data", {{"piece", 2}}}}},
        {"infer_result", {{"id", "i2"}, {"status", 200}, {"body", {{"done", true}}}}}}},
  };
  start();
  joined();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = socket.frames().size();
    ASSERT_TRUE(socket.push(c.event, c.payload));
    std::vector<json> got;
    ASSERT_TRUE(socket.wait_until([&](const Frames& fs) {
      got.clear();
      for (size_t i = before; i < fs.size(); ++i) {
        if (fs[i].event == "heartbeat" || fs[i].event == "reconcile") continue;
        got.push_back(json::array({fs[i].event, fs[i].payload}));
      }
      return got.size() >= c.answers.size();
    }));
    ASSERT_EQ(got.size(), c.answers.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i][0], c.answers[i].first);
      EXPECT_EQ(got[i][1], c.answers[i].second);
    }
  }
  // Answers go out on the device topic under the join's ref.
  for (const auto& f : socket.frames("task_result")) {
    EXPECT_EQ(f.topic, "device:dev-1");
    EXPECT_EQ(f.join_ref, "1");
  }
}

TEST_F(EventTest, AbsentCallbacksGiveTheirFixedAnswers) {
  client.Infer = nullptr;
  client.ModelOrder = nullptr;
  client.InferStream = nullptr;
  start();
  joined();
  socket.push("infer", {{"id", "i1"}, {"model", "m"}, {"body", json::object()}});
  auto r = wait_answer("infer_result", "id", "i1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, json::parse(R"({"id":"i1","status":404,"body":{"error":{"message":"this machine does not serve that model","type":"corvella_agent"}}})"));
  socket.push("model_remove", {{"id", "o1"}, {"order", {{"name", "m"}}}});
  auto m = wait_answer("model_result", "id", "o1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, json::parse(R"({"id":"o1","ok":false,"error":"no_runtime"})"));
  socket.push("job", {{"job_id", "j1"}, {"envelope", json::object()}});
  socket.push("access", {{"session_id", "s1"}, {"envelope", json::object()}});
  EXPECT_TRUE(wait_log("a job arrived that this agent cannot take now: j1"));
  EXPECT_TRUE(wait_log("a session was ordered, but this agent gives none"));
}

TEST_F(EventTest, APieceGoesAsJsonOnlyWhenItIsJson) {
  // A piece given as any text is read by the link: JSON goes as it is, anything else as a JSON
  // string. A piece the caller has checked goes as it is, unless it could nest deeper than the
  // link's scanner takes, when it is read as any other text.
  std::string deep = std::string(wire::kMaxDepth + 1, '[') + std::string(wire::kMaxDepth + 1, ']');
  client.InferStream = [](const ContextPtr&, const std::string&, const std::string& body, const Emit& emit) {
    json b = json::parse(body);
    std::string piece = b["piece"];
    common::Status sent = b["checked"] ? emit.checked(piece) : emit(piece);
    return InferAnswer{sent ? 200 : 500, "{}"};
  };
  struct Case {
    std::string name;
    bool checked;
    std::string piece;
    std::string data;  // the raw "data" of the frame
  } cases[] = {
      {"any text: an object", false, R"( {"a":[1,"x"]} )", R"({"a":[1,"x"]})"},
      {"any text: a cut object", false, R"({"a":)", R"("{\"a\":")"},
      {"any text: two objects", false, R"({"a":1}{"b":2})", R"("{\"a\":1}{\"b\":2}")"},
      {"any text: a bad escape", false, R"({"a":"\q"})", R"("{\"a\":\"\\q\"}")"},
      {"any text: plain words", false, "hello", R"("hello")"},
      {"any text: too deep", false, deep, json(deep).dump()},
      {"checked: an object", true, R"({"a":[1,"x"]})", R"({"a":[1,"x"]})"},
      {"checked: too deep", true, deep, json(deep).dump()},
  };
  start();
  joined();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "p" + std::to_string(++n);
    socket.push("infer", {{"id", id}, {"model", "m"}, {"body", {{"piece", c.piece}, {"checked", c.checked}}}, {"stream", true}});
    auto r = wait_answer("infer_result", "id", id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload["status"], 200);
    auto chunk = wait_answer("infer_chunk", "id", id);
    ASSERT_TRUE(chunk);
    EXPECT_NE(chunk->raw.find(R"({"id":")" + id + R"(","data":)" + c.data + "}]"), std::string::npos) << chunk->raw;
  }
}

TEST_F(EventTest, AStreamWithoutAStreamingCallbackGetsOnePlainAnswer) {
  client.InferStream = nullptr;
  start();
  joined();
  socket.push("infer", {{"id", "i1"}, {"model", "m"}, {"body", {{"q", 2}}}, {"stream", true}});
  ASSERT_TRUE(wait_answer("infer_result", "id", "i1"));
  EXPECT_EQ(count("infer_chunk"), 0u);
}

TEST_F(EventTest, BadInputIsIgnoredOrEndsTheConnection) {
  const std::string big(client.tuning.max_message + 1, ' ');
  struct Case {
    std::string name;
    std::string message;  // raw message from the service
    bool ends;            // the connection ends (else: ignored, connection kept)
  } cases[] = {
      {"not json", "}{ not json", false},
      {"an object, not an array", R"({"event":"task"})", false},
      {"a short array", R"(["1"])", false},
      {"three elements: no event", R"([null,null,"device:dev-1"])", false},
      {"an unknown event", R"([null,null,"device:dev-1","dance",{}])", false},
      {"another device's topic", R"([null,null,"device:dev-2","task",{"id":"x1","workload":"echo@1"}])", false},
      {"a task without id", R"([null,null,"device:dev-1","task",{"workload":"echo@1"}])", false},
      {"a task id of the wrong type", R"([null,null,"device:dev-1","task",{"id":7,"workload":"echo@1"}])", false},
      {"a payload that is not an object", R"([null,null,"device:dev-1","task","task"])", false},
      {"an inference id of 65 bytes",
       R"([null,null,"device:dev-1","infer",{"id":")" + std::string(65, 'a') + R"(","model":"m","body":{}}])", false},
      {"a model order id of 65 bytes",
       R"([null,null,"device:dev-1","model_install",{"id":")" + std::string(65, 'a') + R"(","order":{}}])", false},
      {"a job without id", R"([null,null,"device:dev-1","job",{"envelope":{}}])", false},
      {"a reply that matches nothing", R"([null,"999","device:dev-1","phx_reply",{"status":"ok"}])", false},
      {"a reply that does not parse", R"([null,"999","device:dev-1","phx_reply",[1,2]])", false},
      {"stop while idle", R"([null,null,"device:dev-1","stop",{"reason":"maintenance"}])", false},
      {"approval that does not parse", R"([null,null,"device:dev-1","approval",5])", false},
      {"phx_close on the phoenix topic", R"([null,null,"phoenix","phx_close",{}])", true},
      {"phx_error on any topic", R"([null,null,"elsewhere","phx_error",{}])", true},
      {"a message over the limit", "[" + big + "]", true},
  };
  start();
  joined();
  int probe = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int conn = socket.connections();
    size_t answers_before = socket.frames().size();
    ASSERT_TRUE(socket.push_raw(c.message));
    if (c.ends) {
      ASSERT_TRUE(socket.wait_connections(conn + 1));
      joined(conn + 1);
      continue;
    }
    // A probe after the bad message: its answer shows the loop went on and that the bad message
    // got none.
    std::string id = "probe-" + std::to_string(++probe);
    ASSERT_TRUE(socket.push("task", {{"id", id}, {"workload", "nope"}}));
    ASSERT_TRUE(wait_answer("task_reject", "task_id", id));
    EXPECT_EQ(socket.connections(), conn);
    auto fs = socket.frames();
    for (size_t i = answers_before; i < fs.size(); ++i) {
      const auto& f = fs[i];
      if (f.event == "heartbeat") continue;
      EXPECT_EQ(f.payload.value("task_id", json()), id) << f.raw;
    }
  }
  EXPECT_TRUE(logged("connection lost (the server closed the topic (phx_close))"));
  EXPECT_TRUE(logged("connection lost (the server closed the topic (phx_error))"));
}

TEST_F(EventTest, OneTaskOrJobAtATime) {
  Gate gate;
  std::atomic<int> jobs{0};
  client.Workloads["hold@1"] = [&](const ContextPtr& c, const json&) -> common::Result<nlohmann::ordered_json> {
    gate.wait(c);
    return nlohmann::ordered_json("held");
  };
  client.Job = [&](const ContextPtr&, const std::string&, const std::string&) { ++jobs; };
  client.Readings = [] { return Readings{"paused"}; };
  start();
  joined();
  socket.push("task", {{"id", "t1"}, {"workload", "hold@1"}});
  ASSERT_TRUE(wait_log("running task t1 (hold@1)"));
  // While it runs the readings say "running", whatever the callback says.
  ASSERT_TRUE(socket.wait_until([](const Frames& fs) {
    for (const auto& f : fs)
      if (f.event == "heartbeat" && f.payload.value("state", "") == "running") return true;
    return false;
  }));
  socket.push("task", {{"id", "t2"}, {"workload", "echo@1"}});
  auto rejected = wait_answer("task_reject", "task_id", "t2");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->payload["reason"], "this agent cannot run it now");
  socket.push("job", {{"job_id", "j1"}, {"envelope", json::object()}});
  ASSERT_TRUE(wait_log("a job arrived that this agent cannot take now: j1"));
  // Other events are handled as when idle.
  socket.push("model_install", {{"id", "o1"}, {"order", {{"name", "m"}}}});
  ASSERT_TRUE(wait_answer("model_result", "id", "o1"));

  gate.release();
  auto done = wait_answer("task_result", "task_id", "t1");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload["result"], "held");
  EXPECT_TRUE(wait_log("task t1 finished"));
  // Idle again: a job is taken, gets no answer on the link, and the readings follow.
  socket.push("job", {{"job_id", "j2"}, {"envelope", {{"signed", "x"}}}});
  ASSERT_TRUE(wait_log("running job j2"));
  for (int i = 0; i < 2000 && jobs.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(jobs.load(), 1);
  EXPECT_EQ(count("task_result") + count("task_reject"), 2u);
  EXPECT_EQ(count("job_result"), 0u);
}

TEST_F(EventTest, StopEndsTheRunningTaskWhichIsAnsweredWithItsError) {
  client.Workloads["hold@1"] = [](const ContextPtr& c, const json&) -> common::Result<nlohmann::ordered_json> {
    c->wait();
    return common::fail("stopped: " + c->reason());
  };
  start();
  joined();
  socket.push("task", {{"id", "t1"}, {"workload", "hold@1"}});
  ASSERT_TRUE(wait_log("running task t1"));
  socket.push("stop", {{"reason", "maintenance"}});
  auto r = wait_answer("task_reject", "task_id", "t1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload["reason"], "stopped: context canceled");
  EXPECT_TRUE(logged("told to stop (maintenance): ending the running task"));
  EXPECT_TRUE(logged("task t1 could not be run: stopped: context canceled"));
}

TEST_F(EventTest, AFifthInferenceGets429AtOnce) {
  Gate gate;
  std::atomic<int> running{0};
  client.Infer = [&](const ContextPtr& c, const std::string&, const std::string&) {
    ++running;
    gate.wait(c);
    return InferAnswer{200, R"({"ok":true})"};
  };
  start();
  joined();
  for (int i = 1; i <= 4; ++i) socket.push("infer", {{"id", "i" + std::to_string(i)}, {"model", "m"}, {"body", json::object()}});
  for (int i = 0; i < 5000 && running.load() < 4; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(running.load(), 4);
  socket.push("infer", {{"id", "i5"}, {"model", "m"}, {"body", json::object()}});
  auto busy = wait_answer("infer_result", "id", "i5");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->payload, json::parse(R"({"id":"i5","status":429,"body":{"error":{"message":"this machine is answering as many calls as it takes at once","type":"corvella_agent"}}})"));
  EXPECT_EQ(running.load(), 4);

  gate.release();
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(wait_answer("infer_result", "id", "i" + std::to_string(i)));
  socket.push("infer", {{"id", "i6"}, {"model", "m"}, {"body", json::object()}});
  auto later = wait_answer("infer_result", "id", "i6");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->payload["status"], 200);
}

TEST_F(EventTest, InferCancelCancelsTheRequestWhoseAnswerStillFollows) {
  client.InferStream = [](const ContextPtr& c, const std::string&, const std::string&, const Emit& emit) {
    EXPECT_TRUE(emit(R"("first")"));
    c->wait();
    auto after = emit(R"("late")");
    EXPECT_FALSE(after);
    return InferAnswer{499, after ? "{}" : R"({"cancelled":")" + after.error().text + R"("})"};
  };
  start();
  joined();
  socket.push("infer", {{"id", "i1"}, {"model", "m"}, {"body", json::object()}, {"stream", true}});
  ASSERT_TRUE(wait_answer("infer_chunk", "id", "i1"));
  socket.push("infer_cancel", {{"id", "i1"}});
  auto r = wait_answer("infer_result", "id", "i1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload["status"], 499);
  EXPECT_EQ(r->payload["body"]["cancelled"], "context canceled");
  EXPECT_EQ(count("infer_chunk"), 1u);
}

TEST_F(EventTest, TwoRequestsWithOneIdDoNotCancelEachOther) {
  // The first request ends while the second, under the same id, still runs: the second must not be
  // cancelled by the first one's end.
  Gate first_may_end, second_may_end;
  std::atomic<int> n{0};
  std::atomic<bool> second_cancelled{false};
  client.Infer = [&](const ContextPtr& c, const std::string&, const std::string& body) {
    int me = ++n;
    if (me == 1) {
      first_may_end.wait(c);
      return InferAnswer{200, R"({"which":1})"};
    }
    second_may_end.wait(c);
    second_cancelled = c->done();
    return InferAnswer{200, R"({"which":2})"};
  };
  start();
  joined();
  socket.push("infer", {{"id", "same"}, {"model", "m"}, {"body", json::object()}});
  for (int i = 0; i < 5000 && n.load() < 1; ++i) std::this_thread::sleep_for(1ms);
  socket.push("infer", {{"id", "same"}, {"model", "m"}, {"body", json::object()}});
  for (int i = 0; i < 5000 && n.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  first_may_end.release();
  ASSERT_TRUE(socket.wait_frame("infer_result", 1));
  second_may_end.release();
  ASSERT_TRUE(socket.wait_frame("infer_result", 2));
  EXPECT_FALSE(second_cancelled.load());
  auto results = socket.frames("infer_result");
  EXPECT_EQ(results[0].payload["body"]["which"], 1);
  EXPECT_EQ(results[1].payload["body"]["which"], 2);
}

TEST_F(EventTest, SessionsAndDeletionsHaveTheirLimits) {
  Gate sessions_end, deletions_end;
  std::atomic<int> sessions{0}, deletions{0};
  std::vector<std::string> ended;
  std::mutex ended_mu;
  client.Access = [&](const ContextPtr& c, const std::string&, const std::string&) {
    ++sessions;
    sessions_end.wait(c);
  };
  client.AccessEnd = [&](const std::string& id) {
    std::lock_guard lock(ended_mu);
    ended.push_back(id);
  };
  client.VolumeDelete = [&](const ContextPtr& c, const std::string&, const std::string&) {
    ++deletions;
    deletions_end.wait(c);
  };
  start();
  joined();
  for (int i = 1; i <= 9; ++i) socket.push("access", {{"session_id", "s" + std::to_string(i)}, {"envelope", json::object()}});
  ASSERT_TRUE(wait_log("a session was ordered while 8 are open: it was not started"));
  for (int i = 1; i <= 5; ++i) socket.push("volume_delete", {{"volume_id", "v" + std::to_string(i)}, {"envelope", json::object()}});
  socket.push("access_end", {{"session_id", "s1"}});
  socket.push("approval", {{"approval", "quarantined"}});
  ASSERT_TRUE(wait_log("hardware review: quarantined: the hardware reported differs from what was approved"));
  // The side tasks' threads may still be on their way into the callbacks.
  for (int i = 0; i < 5000 && (sessions.load() < 8 || deletions.load() < 4); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sessions.load(), 8);
  EXPECT_EQ(client.side_count(Client::Side::sessions), 8);
  EXPECT_EQ(deletions.load(), 4);
  EXPECT_EQ(client.side_count(Client::Side::deleting), 4);
  {
    std::lock_guard lock(ended_mu);
    EXPECT_EQ(ended, std::vector<std::string>{"s1"});
  }

  // Side tasks outlive the connection.
  socket.drop();
  ASSERT_TRUE(socket.wait_connections(2));
  joined(2);
  EXPECT_EQ(client.side_count(Client::Side::sessions), 8);
  EXPECT_EQ(client.side_count(Client::Side::deleting), 4);

  // When one ends the next order starts again.
  sessions_end.release();
  deletions_end.release();
  for (int i = 0; i < 5000 && (client.side_count(Client::Side::sessions) > 0 || client.side_count(Client::Side::deleting) > 0); ++i)
    std::this_thread::sleep_for(1ms);
  socket.push("access", {{"session_id", "s10"}, {"envelope", json::object()}});
  for (int i = 0; i < 5000 && sessions.load() < 9; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sessions.load(), 9);
}

TEST_F(EventTest, ADroppedConnectionCancelsWorkAndSendsNothingMore) {
  std::atomic<int> cancelled{0};
  std::atomic<int> started{0};
  std::atomic<int> connected{0};
  client.OnConnected = [&](bool on) { connected += on ? 1 : -1; };
  client.Workloads["hold@1"] = [&](const ContextPtr& c, const json&) -> common::Result<nlohmann::ordered_json> {
    ++started;
    c->wait();
    ++cancelled;
    return nlohmann::ordered_json("too late");
  };
  client.Infer = [&](const ContextPtr& c, const std::string&, const std::string&) {
    ++started;
    c->wait();
    ++cancelled;
    return InferAnswer{200, R"({"too":"late"})"};
  };
  start();
  joined();
  socket.push("task", {{"id", "t1"}, {"workload", "hold@1"}});
  socket.push("infer", {{"id", "i1"}, {"model", "m"}, {"body", json::object()}});
  for (int i = 0; i < 5000 && started.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(started.load(), 2);
  socket.drop();
  for (int i = 0; i < 5000 && cancelled.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(cancelled.load(), 2);
  ASSERT_TRUE(socket.wait_connections(2));
  joined(2);
  // A round trip on the new connection: anything the old work could have sent is out by now.
  socket.push("task", {{"id", "probe"}, {"workload", "nope"}});
  ASSERT_TRUE(wait_answer("task_reject", "task_id", "probe"));
  EXPECT_EQ(count("task_result"), 0u);
  EXPECT_EQ(count("infer_result"), 0u);
  EXPECT_EQ(connected.load(), 1);
  // The new connection's readings say idle: the old task is gone.
  EXPECT_EQ(socket.frames("heartbeat").back().payload["state"], "idle");
}

// --- reconcile ---

TEST_F(EventTest, JoinListsTasksTheAgentNoLongerHolds) {
  socket.set_join_response({{"tasks", json::array({{{"id", "old1"}, {"workload", "echo@1"}, {"input", nullptr}},
                                                   {{"id", "old2"}, {"workload", "echo@1"}}})}});
  start();
  auto a = wait_answer("task_reject", "task_id", "old1");
  auto b = wait_answer("task_reject", "task_id", "old2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload["reason"], "the agent restarted");
  EXPECT_EQ(b->payload["reason"], "the agent restarted");
  EXPECT_EQ(count("reconcile"), 0u);
}

TEST_F(EventTest, ReconcileAnswersDropJobAndTasks) {
  // Case one: the join asks for a reconcile while nothing runs; the service lists a task the agent
  // does not hold.
  socket.set_join_response({{"reconcile", true}, {"tasks", json::array({{{"id", "ghost"}, {"workload", "echo@1"}}})}});
  socket.reply_once("reconcile", {{"status", "ok"}, {"response", {{"tasks", json::array({{{"id", "ghost"}}})}}}});
  Gate gate;
  client.Workloads["hold@1"] = [&](const ContextPtr& c, const json&) -> common::Result<nlohmann::ordered_json> {
    if (!gate.wait(c)) return common::fail("cancelled");
    return nlohmann::ordered_json("done");
  };
  std::atomic<bool> job_cancelled{false};
  Gate job_gate;
  client.Job = [&](const ContextPtr& c, const std::string&, const std::string&) {
    job_gate.wait(c);
    job_cancelled = c->done();
  };
  start();
  auto first = socket.wait_frame("reconcile");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, json::parse(R"({"tasks":[]})"));
  auto ghost = wait_answer("task_reject", "task_id", "ghost");
  ASSERT_TRUE(ghost);
  EXPECT_EQ(ghost->payload["reason"], "the agent does not hold it");

  // Case two: a task runs; a reply asks for a reconcile, which lists it; the answer drops it and
  // lists it among the tasks too. It is cancelled, neither rejected nor answered.
  socket.push("task", {{"id", "t1"}, {"workload", "hold@1"}});
  ASSERT_TRUE(wait_log("running task t1"));
  socket.reply_once("reconcile", {{"status", "ok"},
                                  {"response", {{"drop", json::array({"t1"})}, {"tasks", json::array({{{"id", "t1"}}})}}}});
  socket.reply_once("model_result", {{"status", "ok"}, {"response", {{"heartbeat_sec", 30}, {"reconcile", true}}}});
  socket.push("model_install", {{"id", "o1"}, {"order", "x"}});
  auto second = socket.wait_frame("reconcile", 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, json::parse(R"({"tasks":["t1"]})"));
  ASSERT_TRUE(wait_log("task t1 was given to another device during the silence: dropping it"));
  // A second request while one is pending sends nothing: covered by the single frame below.
  socket.push("task", {{"id", "probe"}, {"workload", "nope"}});
  ASSERT_TRUE(wait_answer("task_reject", "task_id", "probe"));
  // Idle again (the task's outcome was taken without an answer): a job can run.
  ASSERT_TRUE(socket.wait_until([](const Frames& fs) {
    return !fs.empty() && fs.back().event == "heartbeat" && fs.back().payload.value("state", "") == "idle";
  }));
  EXPECT_FALSE(wait_answer("task_reject", "task_id", "t1", 50ms));
  EXPECT_EQ(count("task_result"), 0u);

  // Case three: a job runs; a reconcile answer naming a job leaves it, one with null stops it.
  socket.push("job", {{"job_id", "j1"}, {"envelope", json::object()}});
  ASSERT_TRUE(wait_log("running job j1"));
  socket.reply_once("reconcile", {{"status", "ok"}, {"response", {{"job", {{"id", "j1"}}}}}});
  socket.reply_once("model_result", {{"status", "ok"}, {"response", {{"heartbeat_sec", 30}, {"reconcile", true}}}});
  socket.push("model_install", {{"id", "o2"}, {"order", "x"}});
  auto third = socket.wait_frame("reconcile", 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->payload, json::parse(R"({"tasks":[]})"));  // a running job is not listed
  socket.push("approval", {{"approval", "ok-1"}});
  ASSERT_TRUE(wait_log("hardware review: ok-1"));
  EXPECT_FALSE(logged("stopping it"));

  socket.reply_once("reconcile", {{"status", "ok"}, {"response", {{"job", nullptr}}}});
  socket.reply_once("model_result", {{"status", "ok"}, {"response", {{"heartbeat_sec", 30}, {"reconcile", true}}}});
  socket.push("model_install", {{"id", "o3"}, {"order", "x"}});
  ASSERT_TRUE(wait_log("job j1 ended with its rental during the silence: stopping it"));
  for (int i = 0; i < 5000 && !job_cancelled.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(job_cancelled.load());

  // A refused reconcile is only logged.
  socket.reply_once("reconcile", {{"status", "error"}, {"response", {{"reason", "busy"}}}});
  socket.reply_once("model_result", {{"status", "ok"}, {"response", {{"heartbeat_sec", 30}, {"reconcile", true}}}});
  socket.push("model_install", {{"id", "o4"}, {"order", "x"}});
  EXPECT_TRUE(wait_log("the server did not accept the reconcile: busy"));
}

TEST_F(EventTest, ASecondReconcileWaitsForThePendingOne) {
  socket.set_reply("reconcile", std::nullopt);  // never answered: stays pending
  socket.set_reply("model_result", json{{"status", "ok"}, {"response", {{"heartbeat_sec", 30}, {"reconcile", true}}}});
  start();
  joined();
  socket.push("model_install", {{"id", "o1"}, {"order", "x"}});
  ASSERT_TRUE(socket.wait_frame("reconcile"));
  socket.push("model_install", {{"id", "o2"}, {"order", "x"}});
  ASSERT_TRUE(wait_answer("model_result", "id", "o2"));
  socket.push("task", {{"id", "probe"}, {"workload", "nope"}});
  ASSERT_TRUE(wait_answer("task_reject", "task_id", "probe"));
  EXPECT_EQ(count("reconcile"), 1u);
}

TEST_F(EventTest, ModelChangesSendAFreshReport) {
  auto changed = std::make_shared<common::Signal>();
  std::atomic<int> version{0};
  client.Models = [&] { return json{{"version", version.load()}}; };
  client.ModelsChanged = changed;
  start();
  joined();
  ASSERT_TRUE(socket.wait_frame("models"));
  version = 1;
  changed->notify();
  changed->notify();  // merges with the first when both wait
  auto fresh = socket.wait_until([](const Frames& fs) {
    for (const auto& f : fs)
      if (f.event == "models" && f.payload["version"] == 1) return true;
    return false;
  });
  EXPECT_TRUE(fresh);
}

// --- faults inside the agent ---

TEST_F(EventTest, TextsThatAreNotUtf8StillGoOutInTheirFrames) {
  // Error texts and reports may carry a program's raw bytes: the frame goes out with U+FFFD in
  // their place and the connection goes on.
  client.Workloads["raw@1"] = [](const ContextPtr&, const json&) -> common::Result<nlohmann::ordered_json> {
    return common::fail("exit status 1: \xff\xfe output");
  };
  client.ModelOrder = [](const std::string&, const std::string&) -> common::Status {
    return common::fail("invalid: \xc3");
  };
  client.Inspect = [](const ContextPtr&) { return json{{"cpu", std::string("Acme \xff CPU")}}; };
  client.Models = [] { return json{{"error", std::string("\xe2\x82")}}; };
  start();
  joined();
  auto inspect = socket.wait_frame("inspect");
  ASSERT_TRUE(inspect);
  EXPECT_EQ(inspect->payload, json({{"cpu", "Acme \xef\xbf\xbd CPU"}}));
  auto models = socket.wait_frame("models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->payload, json({{"error", "\xef\xbf\xbd"}}));

  struct Case {
    std::string event;
    json payload;
    std::string answer, key, id, field;
    json want;
  } cases[] = {
      {"task", {{"id", "t1"}, {"workload", "raw@1"}}, "task_reject", "task_id", "t1", "reason",
       "exit status 1: \xef\xbf\xbd\xef\xbf\xbd output"},
      {"model_install", {{"id", "o1"}, {"order", json::object()}}, "model_result", "id", "o1", "error",
       "invalid: \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    ASSERT_TRUE(socket.push(c.event, c.payload));
    auto got = wait_answer(c.answer, c.key, c.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload[c.field], c.want);
  }
  EXPECT_EQ(socket.connections(), 1);
  EXPECT_FALSE(finished.load());
}

TEST_F(EventTest, ACallbackThatThrowsInTheLoopEndsOnlyThatConnection) {
  // Without this, the reader would die with the fault and leave a connection that hears nothing,
  // or the fault would escape `Run`.
  client.AccessEnd = [](const std::string&) { throw std::runtime_error("the session table broke"); };
  client.ModelOrder = [](const std::string&, const std::string&) -> common::Status { throw 42; };
  std::atomic<int> reported{0};
  client.Crashed = [&](std::string_view where) {
    if (where == "link") ++reported;
  };
  struct Case {
    std::string event;
    json payload;
    std::string logged;
  } cases[] = {
      {"access_end", {{"session_id", "s1"}}, "connection lost (the link failed: the session table broke)"},
      {"model_remove", {{"id", "o1"}, {"order", json::object()}}, "connection lost (the link failed: an unknown fault)"},
  };
  start();
  int n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    joined(n);
    ASSERT_TRUE(socket.push(c.event, c.payload));
    EXPECT_TRUE(wait_log(c.logged));
    ASSERT_TRUE(socket.wait_connections(++n));
  }
  joined(n);
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(reported.load(), 2);
  stop();
  EXPECT_EQ(result->error().text, "context canceled");
}

TEST_F(EventTest, AFaultInAPieceOfWorkIsReportedAndEndsOnlyThatPiece) {
  // Each piece of work that the link runs off its loop catches its own fault, tells `Crashed`
  // inside the handler (so the fault can be read) and answers as a failure would; the connection
  // and the threads that run the work go on.
  std::mutex mu;
  std::vector<std::string> reports;
  client.Crashed = [&](std::string_view where) {
    std::string what = "?";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::lock_guard lock(mu);
    reports.push_back(std::string(where) + ": " + what);
  };
  auto reported = [&](const std::string& line) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mu);
        if (std::find(reports.begin(), reports.end(), line) != reports.end()) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  std::atomic<bool> readings_throw{false};
  client.Readings = [&] {
    if (readings_throw) throw std::runtime_error("no sensors");
    return Readings{};
  };
  client.Workloads["throw@1"] = [](const ContextPtr&, const json&) -> common::Result<nlohmann::ordered_json> {
    throw std::runtime_error("the workload broke down");
  };
  client.InferStream = [](const ContextPtr&, const std::string&, const std::string&, const Emit& emit) -> InferAnswer {
    (void)emit(R"({"piece":1})");
    throw std::runtime_error("the runtime went away");
  };
  std::atomic<int> sessions{0};
  client.Access = [&](const ContextPtr&, const std::string&, const std::string&) {
    ++sessions;
    throw std::runtime_error("the session broke");
  };
  start();
  joined();

  size_t heartbeats = 0;
  struct Case {
    std::string name;
    std::function<void()> trigger;
    std::string report;
    std::function<void()> answered;
  } cases[] = {
      {"a task", [&] { socket.push("task", {{"id", "t1"}, {"workload", "throw@1"}}); },
       "link task: the workload broke down",
       [&] {
         auto r = wait_answer("task_reject", "task_id", "t1");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->payload["reason"], "the task failed: the workload broke down");
       }},
      {"a streamed inference",
       [&] { socket.push("infer", {{"id", "i1"}, {"model", "m"}, {"body", json::object()}, {"stream", true}}); },
       "link inference: the runtime went away",
       [&] {
         auto r = wait_answer("infer_result", "id", "i1");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->payload["status"], 500);
         EXPECT_EQ(count("infer_chunk"), 1u);
       }},
      {"the readings",
       [&] {
         readings_throw = true;
         heartbeats = count("heartbeat");
         socket.push("task", {{"id", "t2"}, {"workload", "nope"}});  // prompts readings
       },
       "link readings: no sensors",
       [&] {
         // The readings still go out, with what the link knows itself.
         ASSERT_TRUE(socket.wait_frame("heartbeat", heartbeats + 1));
         readings_throw = false;
       }},
      {"a session", [&] { socket.push("access", {{"session_id", "s1"}, {"envelope", json::object()}}); },
       "link session: the session broke",
       [&] {
         for (int i = 0; i < 5000 && client.side_count(Client::Side::sessions) != 0; ++i)
           std::this_thread::sleep_for(1ms);
         EXPECT_EQ(client.side_count(Client::Side::sessions), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.trigger();
    EXPECT_TRUE(reported(c.report));
    c.answered();
  }
  // The link goes on: the same connection answers the next task, and a session starts again.
  socket.push("task", {{"id", "t3"}, {"workload", "echo@1"}});
  ASSERT_TRUE(wait_answer("task_result", "task_id", "t3"));
  socket.push("access", {{"session_id", "s2"}, {"envelope", json::object()}});
  for (int i = 0; i < 5000 && sessions.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sessions.load(), 2);
  // The second session's fault is told from its own thread after the count above has moved:
  // waited for, since what it is told into ends with this test.
  auto session_reports = [&] {
    std::lock_guard lock(mu);
    return std::count(reports.begin(), reports.end(), "link session: the session broke");
  };
  for (int i = 0; i < 5000 && session_reports() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(session_reports(), 2);
  EXPECT_EQ(socket.connections(), 1);
  EXPECT_FALSE(finished.load());
}

TEST_F(EventTest, TasksAndReadingsReuseTheLinksThreads) {
  // No thread is started per task or per readings frame: the work runs on threads kept for it.
  std::mutex mu;
  std::set<pid_t> threads;
  auto note = [&] {
    std::lock_guard lock(mu);
    threads.insert(static_cast<pid_t>(::gettid()));
  };
  client.Readings = [&] {
    note();
    return Readings{};
  };
  client.Workloads["note@1"] = [&](const ContextPtr&, const json&) -> common::Result<nlohmann::ordered_json> {
    note();
    return nlohmann::ordered_json("ok");
  };
  start();
  joined();
  const int tasks = 12;
  for (int i = 0; i < tasks; ++i) {
    std::string id = "t" + std::to_string(i);
    socket.push("task", {{"id", id}, {"workload", "note@1"}});
    ASSERT_TRUE(wait_answer("task_result", "task_id", id));
  }
  // Each task prompted readings too: 2 * tasks pieces of work, at most two at a time, run by a few
  // threads (a new one starts only while every kept thread is still busy, say finishing the last
  // piece on a loaded machine; a thread per piece would give 2 * tasks).
  ASSERT_TRUE(socket.wait_until([&](const Frames& fs) { return count(fs, "heartbeat") > tasks; }));
  std::lock_guard lock(mu);
  EXPECT_LE(threads.size(), static_cast<size_t>(tasks / 2));
  EXPECT_LE(client.worker_threads(), static_cast<size_t>(tasks / 2));
}

TEST_F(LinkTest, ReadingsThatNeverWaitAreGatheredOnTheLoop) {
  // Readings whose callback never waits go out without a hand-off to another thread and back: no
  // thread is kept for them, and a callback that throws is reported and its readings still go.
  std::atomic<int> calls{0};
  std::atomic<int> faults{0};
  client.ReadingsWait = false;
  client.Readings = [&] {
    if (++calls == 2) throw std::runtime_error("no figures");
    return Readings{"paused"};
  };
  client.Crashed = [&](std::string_view where) {
    if (where == "link readings") ++faults;
  };
  client.tuning.readings_period = 5ms;
  start();
  ASSERT_TRUE(socket.wait_until([](const Frames& fs) { return count(fs, "heartbeat") >= 4; }));
  EXPECT_EQ(client.worker_threads(), 0u);
  EXPECT_EQ(faults.load(), 1);
}

TEST_F(EventTest, StreamedAnswersKeepTheirOrderWhenSeveralRunAtOnce) {
  // Four answers stream at once, each faster than the link sends: every piece arrives once, in its
  // answer's order, each answer's result after its last piece, and the refs count up by one across
  // everything sent.
  const int pieces = 300;
  client.InferStream = [&](const ContextPtr&, const std::string&, const std::string& body, const Emit& emit) {
    for (int i = 0; i < pieces; ++i) {
      if (!emit(R"( {"n":)" + std::to_string(i) + "} ")) return InferAnswer{499, "{}"};
    }
    return InferAnswer{200, body};
  };
  start();
  joined();
  for (int s = 1; s <= 4; ++s) {
    socket.push("infer", {{"id", "s" + std::to_string(s)}, {"model", "m"}, {"body", {{"s", s}}}, {"stream", true}});
  }
  ASSERT_TRUE(socket.wait_until([](const Frames& fs) { return count(fs, "infer_result") == 4; }, 30s));
  auto all = socket.frames();
  std::map<std::string, int> next;
  std::set<std::string> finished_ids;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& f = all[i];
    EXPECT_EQ(f.ref, std::to_string(i + 1)) << f.raw;
    if (f.event == "infer_chunk") {
      std::string id = f.payload["id"];
      EXPECT_FALSE(finished_ids.count(id)) << "a piece after the result: " << f.raw;
      EXPECT_EQ(f.payload["data"]["n"], next[id]++) << f.raw;
      // The piece goes out as it was given, without the white space around it.
      EXPECT_EQ(f.raw, R"(["1",")" + f.ref.get<std::string>() + R"(","device:dev-1","infer_chunk",{"id":")" + id +
                           R"(","data":{"n":)" + std::to_string(next[id] - 1) + "}}]");
    } else if (f.event == "infer_result") {
      std::string id = f.payload["id"];
      EXPECT_EQ(next[id], pieces) << id;
      EXPECT_EQ(f.payload["status"], 200);
      EXPECT_EQ(f.payload["body"]["s"], std::stoi(id.substr(1)));
      finished_ids.insert(id);
    }
  }
  EXPECT_EQ(finished_ids.size(), 4u);
}

TEST_F(EventTest, IdsAreTakenUpTo64Bytes) {
  std::mutex mu;
  std::vector<std::string> called;
  auto record = [&](const std::string& what) {
    std::lock_guard lock(mu);
    called.push_back(what);
  };
  client.Access = [&](const ContextPtr&, const std::string& id, const std::string&) { record("access " + id); };
  client.VolumeDelete = [&](const ContextPtr&, const std::string& id, const std::string&) {
    record("volume_delete " + id);
  };
  start();
  joined();
  const std::string fits(64, 'a'), over(65, 'b');
  // The ones over the limit first: had any been taken, it would be seen before those that fit.
  for (const auto& id : {over, fits}) {
    socket.push("access", {{"session_id", id}, {"envelope", json::object()}});
    socket.push("volume_delete", {{"volume_id", id}, {"envelope", json::object()}});
    socket.push("model_install", {{"id", id}, {"order", {{"name", "m"}}}});
    socket.push("infer", {{"id", id}, {"model", "m"}, {"body", json::object()}});
  }
  ASSERT_TRUE(wait_answer("model_result", "id", fits));
  ASSERT_TRUE(wait_answer("infer_result", "id", fits));
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard lock(mu);
      if (called.size() >= 2) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard lock(mu);
    std::sort(called.begin(), called.end());
    EXPECT_EQ(called, (std::vector<std::string>{"access " + fits, "volume_delete " + fits}));
  }
  for (const auto& f : socket.frames())
    EXPECT_EQ(f.raw.find(over), std::string::npos) << f.raw;
}

}  // namespace
}  // namespace corvella_agent::link
