// The session runner against the service double's relay, with real shells on real terminals
// (sessions in the open, against a server on this machine).
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/access/isolation.h"
#include "agent/access/place.h"
#include "agent/access/pty.h"
#include "agent/access/runner.h"
#include "testing/double/double.h"
#include "testing/double/relay.h"
#include "testing/signer/signer.h"

using namespace corvella_agent;
using namespace corvella_agent::access;
using namespace corvella_testing;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr const char* kToken = "tok-0123456789secret";

std::string session_id(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "5e55a0b1-0000-4000-8000-%012d", n);
  return buf;
}
const std::string kLease = "1ea5e000-0000-4000-8000-000000000001";

int64_t now_s() { return std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count(); }

json access_order(const std::string& kind, const std::string& sid) {
  json o = {{"v", 1},
            {"order", "access"},
            {"device_id", "dev-1"},
            {"issued_at", now_s()},
            {"expires_at", now_s() + 600},
            {"session_id", sid},
            {"lease_id", kLease},
            {"kind", kind},
            {"limits", {{"max_seconds", 600}, {"mem_mb", 512}, {"network", false}}},
            {"session_expires_at", now_s() + 600}};
  if (kind == "notebook") o["notebook"] = {{"base_url", "/nb/" + sid + "/"}};
  return o;
}

guard::Order plain_order(const std::string& kind, const std::string& sid) {
  guard::Order o;
  o.V = 1;
  o.OrderKind = "access";
  o.DeviceID = "dev-1";
  o.SessionID = sid;
  o.LeaseID = kLease;
  o.Kind = kind;
  o.Limits.MaxSeconds = 600;
  o.Limits.MemMB = 512;
  o.SessionExpiresAt = now_s() + 600;
  return o;
}

struct Sessions : ::testing::Test {
  ServiceDouble d;
  Relay relay{d, kToken};
  ReadyReports ready{d};
  Signer signer;
  Runner r;
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::thread> running;

  void SetUp() override {
    r.Server = d.base_url();
    r.DeviceID = "dev-1";
    r.Token = kToken;
    r.Key = [this] { return std::optional<std::string>(signer.public_key_hex()); };
    r.Logf = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
    r.timing.relay_answer = 2s;
    r.timing.shell_grace = 200ms;
    r.timing.report_first_wait = 10ms;
    r.timing.report_second_wait = 20ms;
    ASSERT_TRUE(r.AllowOpenSessions());
  }
  void TearDown() override {
    for (auto id : r.live()) r.End(id);
    for (auto& t : running) t.join();
  }

  void start(const std::string& sid, const json& order, common::ContextPtr ctx = common::Context::background()) {
    std::string env = signer.envelope(order.dump());
    running.emplace_back([this, ctx, sid, env] { r.Run(ctx, sid, env); });
  }
  void wait_all() {
    for (auto& t : running) t.join();
    running.clear();
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(mu);
    return logs;
  }
  bool logged(const std::string& line) {
    for (auto& l : log_lines())
      if (l == line) return true;
    return false;
  }
  std::string last_log() {
    auto l = log_lines();
    return l.empty() ? "" : l.back();
  }
};

TEST_F(Sessions, TerminalOverTheRelay) {
  std::string sid = session_id(1);
  start(sid, access_order("terminal", sid));
  auto conn = relay.wait(sid);
  ASSERT_TRUE(conn);
  EXPECT_EQ(relay.hellos().at(0), json({{"session", sid}}).dump());
  EXPECT_EQ(conn->next_json(), json({{"ready", true}}));

  conn->send_binary("echo hi-$((6*7)) in $PWD as $CORVELLA_SESSION\n");
  ASSERT_TRUE(conn->wait_output("hi-42 in /")) << conn->output;
  EXPECT_TRUE(conn->wait_output("as " + sid)) << conn->output;

  conn->send_binary("stty size\n");
  ASSERT_TRUE(conn->wait_output("24 80")) << conn->output;

  // Resizes that are not 1 to 1000 columns and rows, or not two whole numbers, change nothing.
  for (const char* ignored : {R"({"resize":[0,24]})", R"({"resize":[1001,24]})", R"({"resize":[80]})",
                              R"({"resize":["80","24"]})", "not json", R"({"other":1})"})
    conn->send_text(ignored);
  conn->send_text(R"({"resize":[132,43]})");
  conn->send_binary("stty size\n");
  ASSERT_TRUE(conn->wait_output("43 132")) << conn->output;

  conn->send_binary("exit 3\n");
  auto exit = conn->next_json();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, json({{"exit", 3}}));
  EXPECT_TRUE(conn->wait_closed());
  conn->finish();
  wait_all();
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "session " + sid + " (terminal) is starting");
  EXPECT_TRUE(lines[1].starts_with("session " + sid + " ended after ")) << lines[1];
  EXPECT_EQ(lines[1].find(": "), std::string::npos) << lines[1];
  EXPECT_TRUE(r.live().empty());
}

TEST_F(Sessions, ShellKilledBySignalExitsMinusOne) {
  std::string sid = session_id(2);
  start(sid, access_order("terminal", sid));
  auto conn = relay.wait(sid);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->next_json(), json({{"ready", true}}));
  conn->send_binary("kill -9 $$\n");
  EXPECT_EQ(conn->next_json(), json({{"exit", -1}}));
  conn->finish();
  wait_all();
}

TEST_F(Sessions, EndStopsTheShellWithoutAnExit) {
  std::string sid = session_id(3);
  start(sid, access_order("terminal", sid));
  auto conn = relay.wait(sid);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->next_json(), json({{"ready", true}}));
  conn->send_binary("echo \"P\"\"ID=$$:E\"\"ND\"\n");
  ASSERT_TRUE(conn->wait_output(":END"));
  auto at = conn->output.find("PID=");
  pid_t pid = std::stoi(conn->output.substr(at + 4));
  ASSERT_GT(pid, 0);
  r.End(sid);
  // Nothing but output follows: no "exit".
  while (auto m = conn->read(20s)) EXPECT_TRUE(m->binary) << m->data;
  conn->finish();
  wait_all();
  EXPECT_EQ(::kill(pid, 0), -1) << "the shell outlived its session";
  EXPECT_TRUE(last_log().ends_with(": the session's time is up or it was ended")) << last_log();
}

TEST_F(Sessions, RelayGoneEndsTheSession) {
  std::string sid = session_id(4);
  start(sid, access_order("terminal", sid));
  auto conn = relay.wait(sid);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->next_json(), json({{"ready", true}}));
  // Once the shell answers, the session runs (its "ready" has been sent in full).
  conn->send_binary("echo go-$((1+1))\n");
  ASSERT_TRUE(conn->wait_output("go-2"));
  conn->drop();
  conn->finish();
  wait_all();
  EXPECT_TRUE(last_log().ends_with(": the relay closed the session")) << last_log();
}

TEST_F(Sessions, SessionExpiryEndsIt) {
  std::string sid = session_id(5);
  auto o = access_order("terminal", sid);
  o["session_expires_at"] = now_s() + 2;
  start(sid, o);
  auto conn = relay.wait(sid);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->next_json(), json({{"ready", true}}));
  wait_all();
  conn->finish();
  EXPECT_TRUE(last_log().ends_with(": the session's time is up or it was ended")) << last_log();
}

TEST_F(Sessions, RelayAnswers) {
  struct Case {
    Relay::Answer answer;
    std::string error;
    std::string want;
  };
  std::string long_error(300, 'x');
  long_error.replace(0, 5, "full:");
  std::vector<Case> cases = {
      {Relay::Answer::refuse, long_error, "the relay refused the session: " + long_error.substr(0, 120)},
      {Relay::Answer::refuse, "", "the relay did not accept the session"},
      {Relay::Answer::garbage, "", "the relay did not accept the session"},
      {Relay::Answer::silent, "", "the relay did not accept the session"},
  };
  r.timing.relay_answer = 300ms;
  int n = 10;
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    relay.answer(c.answer, c.error);
    std::string sid = session_id(++n);
    start(sid, access_order("terminal", sid));
    wait_all();
    EXPECT_TRUE(last_log().starts_with("session " + sid + " ended after ")) << last_log();
    EXPECT_TRUE(last_log().ends_with(": " + c.want)) << last_log();
  }
}

TEST_F(Sessions, RelayAddressAndToken) {
  struct Case {
    std::string server;
    std::string want;
  };
  std::vector<Case> cases = {
      {"ftp://127.0.0.1:1", "server address \"ftp://127.0.0.1:1\" is not an http(s) address"},
      {"127.0.0.1:8080", "server address \"127.0.0.1:8080\" is not valid"},
      {"http://", "server address \"http://\" is not valid"},
  };
  auto order = plain_order("terminal", session_id(20));
  for (auto& c : cases) {
    SCOPED_TRACE(c.server);
    r.Server = c.server;
    auto st = r.relay(common::Context::background(), order);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.want);
  }
  // A refused upgrade: the token never shows in the error.
  r.Server = d.base_url() + "/";
  r.Token = "wrong-" + std::string(kToken);
  auto st = r.relay(common::Context::background(), order);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("the relay could not be reached: ")) << st.error().text;
  EXPECT_EQ(st.error().text.find(kToken), std::string::npos);
  EXPECT_TRUE(relay.hellos().empty());
}

TEST_F(Sessions, RefusedOrdersAreOnlyLogged) {
  std::string sid = session_id(30);
  Signer other;
  struct Case {
    std::string name;
    std::function<void(json&, std::string&, std::string&)> change;  // order, envelope, event's id
    std::string want;
  };
  std::vector<Case> cases = {
      {"other device", [](json& o, std::string&, std::string&) { o["device_id"] = "dev-2"; },
       "an order for a session was refused: manifest is for another device"},
      {"expired", [](json& o, std::string&, std::string&) { o["expires_at"] = now_s(); },
       "an order for a session was refused: manifest has expired"},
      {"another key", [&](json& o, std::string& env, std::string&) { env = other.envelope(o.dump()); },
       "an order for a session was refused: manifest is not signed by the server"},
      {"session over", [](json& o, std::string&, std::string&) { o["session_expires_at"] = now_s() - 1; },
       "an order for a session was refused: order is malformed or asks for something that is not allowed"},
      {"other session", [](json&, std::string&, std::string& id) { id = session_id(31); },
       "an order for a session was refused: it is for something else"},
      {"volume deletion",
       [](json& o, std::string&, std::string&) {
         o["order"] = "volume_delete";
         o["volume_id"] = "0f0f0f0f-0000-4000-8000-000000000000";
       },
       "an order for a session was refused: it is for something else"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    json o = access_order("terminal", sid);
    std::string env, id = sid;
    c.change(o, env, id);
    if (env.empty()) env = signer.envelope(o.dump());
    r.Run(common::Context::background(), id, env);
    EXPECT_EQ(last_log(), c.want);
  }
  for (auto key : {std::optional<std::string>(), std::optional<std::string>("abcd"),
                   std::optional<std::string>(std::string(64, 'z'))}) {
    r.Key = [key] { return key; };
    r.Run(common::Context::background(), sid, signer.envelope(access_order("terminal", sid).dump()));
    EXPECT_EQ(last_log(),
              "a session was ordered, but this agent does not hold the server's signing key; enroll again");
  }
  EXPECT_TRUE(relay.hellos().empty());
  EXPECT_TRUE(ready.reports().empty());
}

TEST_F(Sessions, RepeatedOrderRunsOneSessionAndEarlyEndIsForgotten) {
  std::string sid = session_id(40);
  // An end that comes before the session is live (while the accelerator is awaited) is for nothing.
  r.End(sid);
  r.End("not-a-session");
  start(sid, access_order("terminal", sid));
  auto conn = relay.wait(sid);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->next_json(), json({{"ready", true}}));
  r.Run(common::Context::background(), sid, signer.envelope(access_order("terminal", sid).dump()));
  EXPECT_EQ(relay.hellos().size(), 1u);
  EXPECT_EQ(r.live(), std::vector<std::string>{sid});
  conn->send_binary("exit 0\n");
  EXPECT_EQ(conn->next_json(), json({{"exit", 0}}));
  conn->finish();
  wait_all();
}

TEST_F(Sessions, AgentStopEndsSessions) {
  std::string sid = session_id(41);
  auto agent = common::Context::with_cancel(common::Context::background());
  start(sid, access_order("terminal", sid), agent);
  auto conn = relay.wait(sid);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->next_json(), json({{"ready", true}}));
  // Once the shell answers, the session runs (its "ready" has been sent in full).
  conn->send_binary("echo go-$((1+1))\n");
  ASSERT_TRUE(conn->wait_output("go-2"));
  agent->cancel();
  wait_all();
  conn->finish();
  EXPECT_TRUE(last_log().ends_with(": the session's time is up or it was ended")) << last_log();
}

TEST(OpenSessions, OnlyAgainstThisMachine) {
  struct Case {
    std::string server;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"http://localhost:8080", true},     {"http://127.0.0.1", true},
      {"http://127.0.0.1:1/base/", true},  {"HTTP://localhost", true},
      {"https://localhost:8443", false},   {"http://10.0.0.1:8080", false},
      {"http://localhost.example.com", false}, {"http://localhostx", false},
      {"ws://127.0.0.1", false},           {"localhost:8080", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.server);
    Runner r;
    r.Server = c.server;
    auto st = r.AllowOpenSessions();
    EXPECT_EQ(st.has_value(), c.allowed);
    EXPECT_EQ(r.open(), c.allowed);
    if (!st) {
      EXPECT_EQ(st.error().text,
                "sessions run in the open only against a server on this machine (http://localhost or "
                "http://127.0.0.1)");
    }
  }
}

TEST_F(Sessions, ReadyReportRetries) {
  struct Case {
    std::vector<int> statuses;
    size_t attempts;
    std::string want;  // empty: success
  };
  std::vector<Case> cases = {
      {{200}, 1, ""},
      {{503, 200}, 2, ""},
      {{500, 500, 500}, 3, "the server answered 500"},
      {{404}, 1, "the server no longer has the session"},
      {{502, 404}, 2, "the server no longer has the session"},
  };
  std::string sid = session_id(50);
  size_t seen = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    ready.script(c.statuses);
    auto st = r.report(sid, R"({"ssh":{"host":"h","port":22,"user":"corvella-tenant"}})");
    EXPECT_EQ(st.has_value(), c.want.empty());
    if (!st) {
      EXPECT_EQ(st.error().text, c.want);
    }
    auto reps = ready.reports();
    EXPECT_EQ(reps.size() - seen, c.attempts);
    seen = reps.size();
  }
  auto reps = ready.reports();
  ASSERT_FALSE(reps.empty());
  EXPECT_EQ(reps[0].session, sid);
  EXPECT_EQ(reps[0].authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(reps[0].content_type, "application/json");
  EXPECT_EQ(reps[0].body["ssh"]["port"], 22);

  // The budget runs out during a wait: the last error, no further attempt.
  ready.script({500});
  r.timing.report_budget = 100ms;
  r.timing.report_first_wait = 5s;
  auto st = r.report(sid, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "the server answered 500");
  EXPECT_EQ(ready.reports().size(), seen + 1);

  // No answer at all: the transport's failure, without the token.
  r.Server = "http://127.0.0.1:1";
  r.timing.report_budget = 5s;
  r.timing.report_first_wait = 1ms;
  r.timing.report_second_wait = 1ms;
  st = r.report(sid, "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text.find(kToken), std::string::npos);
}

// An isolation box that can always isolate, for the choice of kinds and the place of a session.
struct FakeBox : Isolation {
  std::vector<std::string> tier_list{"sandbox"};
  common::Status can_isolate() override { return {}; }
  std::vector<std::string> tiers() override { return tier_list; }
  common::Status can_give(const std::string& tier) override {
    if (std::find(tier_list.begin(), tier_list.end(), tier) == tier_list.end())
      return common::fail(std::string(kCannotGive) + ": " + tier + " is not given");
    return {};
  }
  bool nvidia_cdi() override { return true; }
  std::vector<std::string> images;
  common::Status ensure_image(const common::ContextPtr&, const std::string& ref, const std::string& digest) override {
    images.push_back(ref + "@" + digest);
    return {};
  }
  int released = 0;
  common::Result<Ground> prepare(const common::ContextPtr&, const std::string& root, const guard::Limits&,
                                 const std::vector<guard::Volume>& volumes) override {
    std::filesystem::create_directory(root + "/work");
    Ground g{root + "/work", {}, [this] { ++released; }};
    for (auto& v : volumes) g.Volumes.push_back({"/vol/" + v.ID, v.Name});
    return g;
  }
  BoxedCommand command(const BoxSpec&, const std::vector<std::string>& argv) override { return {{argv}, {}}; }
  std::string unit_name(const std::string& id) override { return "corvella-job-" + id; }
};

TEST(Kinds, FollowTheMachine) {
  if (!PTY::open()) GTEST_SKIP() << "this machine cannot open a pseudo-terminal";
  auto box = std::make_shared<FakeBox>();
  Runner r;
  r.Server = "http://127.0.0.1:9";
  r.SSH = {"ssh.example.net:2222", "/tmp/keys", "/usr/bin/corvella-agent"};
  r.isolation = box;
  bool jupyter = !common::look_path("jupyter").empty();
  std::vector<std::string> want{"terminal"};
  if (jupyter) want.push_back("notebook");
  want.push_back("ssh");
  EXPECT_EQ(r.Kinds(), want);

  box->tier_list = {"sandbox", "container"};
  EXPECT_EQ(r.Kinds(), (std::vector<std::string>{"terminal", "notebook", "ssh"}));

  r.SSH.AgentPath = "/opt/my agent";
  EXPECT_EQ(r.Kinds(), (std::vector<std::string>{"terminal", "notebook"}));

  // In the open SSH is never offered; without the box and not in the open, nothing is.
  r.SSH.AgentPath = "/usr/bin/corvella-agent";
  ASSERT_TRUE(r.AllowOpenSessions());
  EXPECT_EQ(r.Kinds(), (std::vector<std::string>{"terminal", "notebook"}));
  Runner closed;
  closed.SSH = r.SSH;
  struct NoBox : FakeBox {
    common::Status can_isolate() override { return common::fail("this machine cannot isolate a job"); }
  };
  closed.isolation = std::make_shared<NoBox>();
  EXPECT_TRUE(closed.Kinds().empty());
}

TEST(Place, BoxOfASession) {
  auto box = std::make_shared<FakeBox>();
  box->tier_list = {"sandbox", "container"};
  Runner r;
  r.isolation = box;
  auto o = plain_order("terminal", session_id(60));
  o.Isolation = "container";
  o.Image = guard::Image{"registry.example/team/image", "sha256:" + std::string(64, 'a')};
  o.Volumes = {{"0f0f0f0f-0000-4000-8000-000000000000", "data", 10}};
  o.Limits.DiskMB = 64;
  o.SessionExpiresAt = now_s() + 100;
  auto p = r.place(common::Context::background(), o, true);
  ASSERT_TRUE(p) << p.error().text;
  Place& pl = **p;
  EXPECT_TRUE(std::filesystem::path(pl.holder).filename().string().starts_with("corvella-session-"));
  EXPECT_EQ(pl.box.Unit, "corvella-job-session-" + o.SessionID);
  EXPECT_EQ(pl.box.Tier, "container");
  EXPECT_TRUE(pl.box.TTY);
  EXPECT_TRUE(pl.box.GPU);
  EXPECT_EQ(pl.box.Env, (std::vector<std::string>{"CORVELLA_LEASE=" + kLease, "CORVELLA_SESSION=" + o.SessionID}));
  EXPECT_GE(pl.box.Limits.MaxSeconds, 99);
  EXPECT_LE(pl.box.Limits.MaxSeconds, 101);
  EXPECT_EQ(pl.box.Limits.DiskMB, 64);
  ASSERT_EQ(pl.box.Volumes.size(), 1u);
  EXPECT_EQ(pl.box.Volumes[0].Name, "data");
  EXPECT_EQ(box->images, std::vector<std::string>{o.Image->Pinned()});
  EXPECT_EQ(std::filesystem::status(pl.box.Work).permissions(), std::filesystem::perms::all);
  std::string holder = pl.holder;
  pl.release();
  pl.release();
  EXPECT_EQ(box->released, 1);
  EXPECT_FALSE(std::filesystem::exists(holder));

  // A tier the box cannot give is refused with its own words.
  o.Isolation = "vm";
  auto refused = r.place(common::Context::background(), o, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kCannotGive)) << refused.error().text;

  // In the open: only the sandbox tier, without a disk limit or volumes.
  Runner open;
  open.Server = "http://localhost:1";
  open.isolation = box;
  ASSERT_TRUE(open.AllowOpenSessions());
  auto in_open = open.place(common::Context::background(), o, false);
  ASSERT_FALSE(in_open);
  EXPECT_EQ(in_open.error().text,
            std::string(kCannotGive) + ": a session that requires \"vm\" cannot be run in the open");
  o.Isolation = "";
  o.Image.reset();
  auto sandbox = open.place(common::Context::background(), o, false);
  ASSERT_TRUE(sandbox) << sandbox.error().text;
  EXPECT_EQ((*sandbox)->box.Limits.DiskMB, 0);
  EXPECT_TRUE((*sandbox)->box.Volumes.empty());
  EXPECT_EQ((*sandbox)->box.Tier, "sandbox");
}

TEST(Pty, OpensResizesAndRefusesSizes) {
  auto p = PTY::open();
  if (!p) GTEST_SKIP() << "this machine cannot open a pseudo-terminal: " << p.error().text;
  EXPECT_TRUE(p->slave().starts_with("/dev/pts/"));
  for (auto [c, rws, ok] : std::vector<std::tuple<int, int, bool>>{
           {1, 1, true}, {1000, 1000, true}, {0, 24, false}, {80, 0, false}, {1001, 24, false}, {80, 1001, false}}) {
    SCOPED_TRACE(std::to_string(c) + "x" + std::to_string(rws));
    auto st = p->resize(c, rws);
    EXPECT_EQ(st.has_value(), ok);
    if (!st) {
      EXPECT_EQ(st.error().text, "a terminal is 1 to 1000 columns and rows");
    }
  }
  EXPECT_TRUE(p->close());
  EXPECT_TRUE(p->close());
}

}  // namespace
