// `connect` end to end: the real program against the service double on loopback.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/common/context.h"
#include "agent/common/files.h"
#include "agent/common/http.h"
#include "agent/common/process.h"
#include "testing/double/device_jobs.h"
#include "testing/double/device_socket.h"
#include "testing/double/double.h"
#include "testing/double/enrollment.h"
#include "testing/double/report_sink.h"

namespace {

using namespace std::chrono_literals;
using corvella_agent::common::Command;
using corvella_agent::common::Context;
using corvella_agent::common::Process;
using corvella_testing::DeviceSocket;
using corvella_testing::EnrollmentDouble;
using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::ServiceDouble;
using nlohmann::json;

const std::string kDevice = "4f7c3a1e-0000-4000-8000-00000000c0de";
const std::string kToken = "cvd_e2e_S3cretTokenValue_42";
const std::string kKey = std::string(64, 'a');

std::string temp_dir() {
  char tmpl[] = "/tmp/corvella-connect-XXXXXX";
  return ::mkdtemp(tmpl);
}

// The real agent program, its standard error gathered line by line.
class Agent {
 public:
  Agent(std::vector<std::string> args, std::vector<std::string> env) {
    Command cmd;
    cmd.argv = {CORVELLA_AGENT_BIN};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = env;
    cmd.capture_stdout = true;
    cmd.capture_stderr = true;
    auto started = Process::start(cmd);
    if (!started) throw std::runtime_error(started.error().text);
    proc_ = std::move(*started);
    reader_ = std::thread([this] { read_lines(); });
    out_reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(proc_.stdout_fd(), buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Agent() {
    if (proc_.running()) proc_.stop(2000ms);
    if (reader_.joinable()) reader_.join();
    if (out_reader_.joinable()) out_reader_.join();
  }

  // Waits for the exit status (the program is killed after `limit`).
  int wait_exit(std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto st = proc_.poll()) {
        reader_.join();
        out_reader_.join();
        return *st;
      }
      std::this_thread::sleep_for(5ms);
    }
    proc_.stop(100ms);
    return -100;
  }
  void signal(int sig) { ::kill(proc_.pid(), sig); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  bool wait_line(const std::string& needle, std::chrono::milliseconds limit = 20s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
      return false;
    });
  }

 private:
  void read_lines() {
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(proc_.stderr_fd(), buf, sizeof buf)) > 0) {
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    if (!pending.empty()) lines_.push_back(pending);
    cv_.notify_all();
  }

  Process proc_;
  std::thread reader_;
  std::thread out_reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string out_;
};

class ConnectTest : public ::testing::Test {
 protected:
  // Every "infer_chunk" message as the agent sent it, read as JSON or not (the socket double's tap,
  // which outlives the socket).
  std::mutex sent_mu;
  std::vector<std::string> sent_chunks;
  ServiceDouble service;
  EnrollmentDouble enrollment{service};
  DeviceSocket socket{service, kDevice, kToken};
  corvella_testing::JobHost jobs{service, kToken};
  std::string home = temp_dir();
  std::string config = home + "/config";
  std::string agent_dir = config + "/corvella";

  void SetUp() override {
    enrollment.issue("CV-TEST-0000-0001", {kDevice, kToken, ""});
    // The owner's own model server: answers whole and streamed chat completions.
    service.route("POST", "/owner/v1/chat/completions", [](const HttpRequest& r) {
      json body = json::parse(r.body, nullptr, false);
      if (body.value("stream", false)) {
        HttpResponse res;
        res.content_type = "text/event-stream";
        res.stream = [](corvella_testing::BodyWriter& w) {
          w.write("data: {\"choices\":[{\"delta\":{\"content\":\"hel\"}}]}\n\n");
          w.write("data: {\"choices\":[{\"delta\":{\"content\":\"cut\"\n\n");  // not JSON: never sent on
          w.write("data: {\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n");
          w.write("data: [DONE]\n\n");
        };
        return res;
      }
      return HttpResponse::json(200, R"({"choices":[{"message":{"content":"hello"}}]})");
    });
    json owner_models = json::array({{{"name", "owner-m"}, {"url", service.base_url() + "/owner"}}});
    ASSERT_TRUE(corvella_agent::common::make_dirs(agent_dir));
    ASSERT_TRUE(corvella_agent::common::write_file_atomic(agent_dir + "/models.json", owner_models.dump()));
  }

  void TearDown() override {
    std::string cmd = "rm -rf '" + home + "'";
    (void)!std::system(cmd.c_str());
  }

  std::vector<std::string> env() const {
    return {"HOME=" + home,
            "XDG_CONFIG_HOME=" + config,
            "XDG_DATA_HOME=" + home + "/data",
            "PATH=/usr/local/bin:/usr/bin:/bin",
            "CORVELLA_SENTRY_DSN=off",
            "CORVELLA_MODELS_FILE=" + agent_dir + "/models.json",
            "CORVELLA_MODEL_RUNTIME=" + home + "/no-runtime-here",
            "CORVELLA_MODEL_DIR=" + home + "/models"};
  }

  void enroll() {
    Agent a({"enroll", "--server", service.base_url(), "--code", "CV-TEST-0000-0001", "--name", "e2e-box"}, env());
    ASSERT_EQ(a.wait_exit(), 0) << testing::PrintToString(a.lines());
  }

  json agent_json() const {
    auto text = corvella_agent::common::read_file(agent_dir + "/agent.json");
    return text ? json::parse(*text, nullptr, false) : json();
  }

  // One call to the control API, as the desktop program makes it.
  json control(const std::string& method, const std::string& path) {
    auto text = corvella_agent::common::read_file(agent_dir + "/control.json");
    if (!text) return json();
    json file = json::parse(*text);
    corvella_agent::common::HttpRequest req;
    req.method = method;
    req.url = "http://" + file["address"].get<std::string>() + path;
    req.headers = {{"Authorization", "Bearer " + file["token"].get<std::string>()}};
    auto reply = corvella_agent::common::http_do(req, Context::background());
    if (!reply || reply->status != 200) return json();
    return json::parse(reply->body, nullptr, false);
  }

  std::optional<DeviceSocket::Frame> wait_answer(const std::string& event, const std::string& key,
                                                 const json& value) {
    std::optional<DeviceSocket::Frame> found;
    socket.wait_until(
        [&](const std::vector<DeviceSocket::Frame>& fs) {
          for (const auto& f : fs) {
            if (f.event == event && f.payload.is_object() && f.payload.value(key, json()) == value) {
              found = f;
              return true;
            }
          }
          return false;
        },
        20s);
    return found;
  }

  std::optional<DeviceSocket::Frame> wait_readings(const std::string& state) {
    std::optional<DeviceSocket::Frame> found;
    socket.wait_until(
        [&](const std::vector<DeviceSocket::Frame>& fs) {
          for (auto it = fs.rbegin(); it != fs.rend(); ++it) {
            if (it->event == "heartbeat" && it->topic != "phoenix") {
              if (it->payload.value("state", "") != state) return false;
              found = *it;
              return true;
            }
          }
          return false;
        },
        20s);
    return found;
  }
};

TEST_F(ConnectTest, RunsTheWholeAgentAndStopsCleanlyOnSigterm) {
  enroll();
  socket.set_join_response({{"approval", "approved"}, {"heartbeat_sec", 30}, {"manifest_key", kKey}});
  Agent agent({"connect", "--control"}, env());

  // The join, then the hardware and model reports.
  ASSERT_TRUE(socket.wait_frame("phx_join", 1, 20s)) << testing::PrintToString(agent.lines());
  auto inspect = socket.wait_frame("inspect", 1, 30s);
  ASSERT_TRUE(inspect);
  EXPECT_EQ(inspect->payload.value("agent_version", ""), "0.7.0") << inspect->raw;
  EXPECT_NE(inspect->raw.find(R"({"os":"linux","arch":"amd64")"), std::string::npos)
      << "the report keeps its own key order";
  auto models = socket.wait_frame("models", 1, 20s);
  ASSERT_TRUE(models);
  EXPECT_EQ(models->payload["models"][0]["name"], "owner-m") << models->raw;
  ASSERT_TRUE(agent.wait_line("connected; hardware review: approved; reporting every 30s"));

  // The key named at the join is pinned and saved.
  EXPECT_EQ(agent_json().value("manifest_key", ""), kKey);

  // The control file is there, and the status says connected.
  json status = control("GET", "/v1/status");
  EXPECT_EQ(status.value("device_id", ""), kDevice);
  EXPECT_EQ(status.value("connected", false), true);
  EXPECT_EQ(status.value("paused", true), false);

  // A built-in task is answered.
  socket.push("task", {{"id", "t1"}, {"workload", "cpu-hash@1"}, {"input", {{"seed", "abc"}, {"rounds", 3}}}});
  auto result = wait_answer("task_result", "task_id", "t1");
  ASSERT_TRUE(result) << testing::PrintToString(agent.lines());

  // A streamed inference through the owner's model server: its pieces that are not JSON stay behind.
  socket.set_tap([this](const std::string& message) {
    std::lock_guard lock(sent_mu);
    if (message.find(R"(,"infer_chunk",)") != std::string::npos) sent_chunks.push_back(message);
    return false;
  });
  socket.push("infer", {{"id", "i1"}, {"model", "owner-m"}, {"body", {{"messages", json::array()}, {"stream", true}}}, {"stream", true}});
  auto answered = wait_answer("infer_result", "id", "i1");
  ASSERT_TRUE(answered) << testing::PrintToString(agent.lines());
  EXPECT_EQ(answered->payload["status"], 200) << answered->raw;
  {
    std::lock_guard lock(sent_mu);
    EXPECT_EQ(sent_chunks.size(), 2u) << testing::PrintToString(sent_chunks);
    for (const auto& m : sent_chunks) EXPECT_TRUE(json::accept(m)) << m;
  }
  auto chunks = socket.frames("infer_chunk");
  ASSERT_EQ(chunks.size(), 2u) << testing::PrintToString(agent.lines());
  EXPECT_EQ(chunks[0].payload["data"]["choices"][0]["delta"]["content"], "hel") << chunks[0].raw;
  EXPECT_EQ(chunks[1].payload["data"]["choices"][0]["delta"]["content"], "lo") << chunks[1].raw;

  // Paused: the status says so, inference gets 503, the readings say "paused".
  json paused = control("POST", "/v1/pause");
  EXPECT_EQ(paused.value("paused", false), true);
  ASSERT_TRUE(agent.wait_line("paused by this machine's owner"));
  socket.push("infer", {{"id", "i2"}, {"model", "owner-m"}, {"body", json::object()}});
  auto refused = wait_answer("infer_result", "id", "i2");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->payload["status"], 503);
  EXPECT_EQ(refused->payload["body"]["error"]["message"], "this machine is paused by its owner");
  socket.push("task", {{"id", "nudge-1"}, {"workload", "none"}});  // a refusal brings readings at once
  EXPECT_TRUE(wait_readings("paused"));
  // A job while paused is refused with an error-only result and nothing runs.
  const std::string job = "7d0c1f3e-1111-4111-8111-000000000001";
  socket.push("job", {{"job_id", job}, {"envelope", {{"manifest", "x"}, {"signature", "y"}}}});
  ASSERT_TRUE(service.wait_for_requests(jobs.jobs_path(job, "result"), 1, 20s)) << testing::PrintToString(agent.lines());
  auto posted = service.requests_to(jobs.jobs_path(job, "result"));
  EXPECT_NE(posted[0].body.find("this machine is paused by its owner; nothing was run"), std::string::npos)
      << posted[0].body;

  // Resumed.
  json resumed = control("POST", "/v1/resume");
  EXPECT_EQ(resumed.value("paused", true), false);
  ASSERT_TRUE(agent.wait_line("resumed by this machine's owner"));
  socket.push("task", {{"id", "nudge-2"}, {"workload", "none"}});
  EXPECT_TRUE(wait_readings("idle"));

  // SIGTERM: status 0, the control file is gone, nothing on standard output.
  agent.signal(SIGTERM);
  int st = agent.wait_exit();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0) << testing::PrintToString(agent.lines());
  EXPECT_FALSE(corvella_agent::common::exists(agent_dir + "/control.json"));
  EXPECT_EQ(agent.out(), "");

  // No log line holds the token; reports are off, so nothing says they are on.
  for (const auto& l : agent.lines()) {
    EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    EXPECT_EQ(l.find("reports its own crashes"), std::string::npos) << l;
  }
  EXPECT_TRUE(agent.wait_line("connecting to " + service.base_url() + " as device " + kDevice, 0ms));
}

TEST_F(ConnectTest, WithoutControlThePauseMarkerIsNotRead) {
  enroll();
  ASSERT_TRUE(corvella_agent::common::write_file_atomic(agent_dir + "/paused", ""));
  Agent agent({"connect"}, env());
  ASSERT_TRUE(socket.wait_frame("phx_join", 1, 20s));
  EXPECT_TRUE(wait_readings("idle"));
  EXPECT_FALSE(corvella_agent::common::exists(agent_dir + "/control.json"));
  socket.push("infer", {{"id", "i1"}, {"model", "owner-m"}, {"body", {{"messages", json::array()}}}});
  auto answered = wait_answer("infer_result", "id", "i1");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->payload["status"], 200) << answered->raw;
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);
}

TEST_F(ConnectTest, WithControlAPausedMachineStartsPaused) {
  enroll();
  ASSERT_TRUE(corvella_agent::common::write_file_atomic(agent_dir + "/paused", ""));
  Agent agent({"connect", "--control"}, env());
  ASSERT_TRUE(agent.wait_line("this machine is paused by its owner: it answers nothing until it is resumed"));
  EXPECT_TRUE(wait_readings("paused"));
  for (int i = 0; i < 2000 && !corvella_agent::common::exists(agent_dir + "/control.json"); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(control("GET", "/v1/status").value("paused", false), true);
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait_exit(), 0);
  EXPECT_FALSE(corvella_agent::common::exists(agent_dir + "/control.json"));
}

TEST_F(ConnectTest, ARefusedTokenEndsWithStatusOne) {
  enroll();
  socket.refuse_upgrades(403);
  Agent agent({"connect"}, env());
  int st = agent.wait_exit();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  auto lines = agent.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "corvella-agent: the server refused this device: its token is no longer valid");
  EXPECT_FALSE(corvella_agent::common::exists(agent_dir + "/control.json"));
}

TEST_F(ConnectTest, TheKeyIsPinnedOnceAndALaterOneOnlyLogged) {
  enroll();
  socket.set_join_response({{"manifest_key", kKey}});
  {
    Agent agent({"connect"}, env());
    ASSERT_TRUE(socket.wait_frame("phx_join", 1, 20s));
    ASSERT_TRUE(agent.wait_line("connected; hardware review"));
    for (int i = 0; i < 2000 && agent_json().value("manifest_key", "") != kKey; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(agent_json().value("manifest_key", ""), kKey);
    agent.signal(SIGINT);
    int st = agent.wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  socket.set_join_response({{"manifest_key", std::string(64, 'b')}});
  Agent again({"connect"}, env());
  ASSERT_TRUE(again.wait_line("the server now names a different signing key; keeping the one pinned at enrollment"));
  EXPECT_EQ(agent_json().value("manifest_key", ""), kKey);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(), 0);
}

TEST_F(ConnectTest, StartUpFailuresEndWithStatusOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(std::vector<std::string>&)> env;
    std::string want;
  } cases[] = {
      {"no identity", {"connect"}, [](auto&) {}, "agent.json"},
      {"an unreadable model list", {"connect"},
       [this](auto& e) {
         (void)corvella_agent::common::write_file_atomic(agent_dir + "/bad.json", "{");
         std::erase_if(e, [](const std::string& v) { return v.starts_with("CORVELLA_MODELS_FILE="); });
         e.push_back("CORVELLA_MODELS_FILE=" + agent_dir + "/bad.json");
       },
       "is not a list of models"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = env();
    c.env(e);
    Agent agent(c.args, e);
    int st = agent.wait_exit();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    auto lines = agent.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.want), std::string::npos) << lines.back();
    if (c.name == "no identity") enroll();
  }
}

TEST_F(ConnectTest, ErrorReportsFollowTheirAddress) {
  enroll();
  corvella_testing::ReportSink sink(service, "42");
  socket.refuse_upgrades(403);  // each run ends at once, with the token refusal
  struct Case {
    std::string dsn;
    std::string want;  // a line that must be there; empty: none about reports
  } cases[] = {
      {sink.dsn("publickey"), "this agent reports its own crashes to Corvella (set CORVELLA_SENTRY_DSN=off to stop)"},
      {"not a dsn", "error reports are off: "},
      {"off", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto e = env();
    std::erase_if(e, [](const std::string& v) { return v.starts_with("CORVELLA_SENTRY_DSN="); });
    e.push_back("CORVELLA_SENTRY_DSN=" + c.dsn);
    Agent agent({"connect"}, e);
    int st = agent.wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    bool any = false;
    for (const auto& l : agent.lines())
      if (l.find("reports its own crashes") != std::string::npos || l.find("error reports are off") != std::string::npos) any = true;
    if (c.want.empty()) {
      EXPECT_FALSE(any);
    } else {
      EXPECT_TRUE(agent.wait_line(c.want, 0ms)) << testing::PrintToString(agent.lines());
    }
  }
  // The token refusal is not a fault of the agent: it is never reported.
  EXPECT_TRUE(sink.envelopes().empty());
}

TEST_F(ConnectTest, OpenSessionsOnlyAgainstAServerOnThisMachine) {
  enroll();
  {
    Agent agent({"connect", "--insecure-open-sessions"}, env());
    ASSERT_TRUE(agent.wait_line("WARNING: interactive sessions run WITHOUT ISOLATION (--insecure-open-sessions)."))
        << testing::PrintToString(agent.lines());
    ASSERT_TRUE(agent.wait_line("interactive access on this machine: [terminal"));
    auto inspect = socket.wait_frame("inspect", 1, 30s);
    ASSERT_TRUE(inspect);
    EXPECT_FALSE(inspect->payload["isolation"].empty()) << inspect->raw;  // "sandbox" when no tier exists
    EXPECT_EQ(inspect->payload["access"][0], "terminal") << inspect->raw;
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
  }
  // The same identity pointing at a server elsewhere: refused before anything is sent.
  json id = agent_json();
  id["server"] = "https://corvella.example";
  ASSERT_TRUE(corvella_agent::common::write_file_atomic(agent_dir + "/agent.json", id.dump(2)));
  Agent agent({"connect", "--insecure-open-sessions"}, env());
  int st = agent.wait_exit();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  ASSERT_FALSE(agent.lines().empty());
  EXPECT_EQ(agent.lines().back().rfind("corvella-agent: --insecure-open-sessions: ", 0), 0u) << agent.lines().back();
}

}  // namespace
