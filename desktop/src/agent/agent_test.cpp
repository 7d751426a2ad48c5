#include "desktop/src/agent/agent.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

#include "desktop/src/agent/test_support.h"
#include "testing/double/double.h"

namespace corvella_desktop::agent {
namespace {

using namespace std::chrono_literals;
using testing::Scratch;
namespace fs = std::filesystem;
using testing::wait_child_end;
using corvella_testing::HttpResponse;
using corvella_testing::ServiceDouble;

constexpr const char* status_body =
    R"({"version":"0.2.0","device_id":"dev-1","name":"box","server":"http://s","connected":true,"paused":false,"can_run_jobs":true,"models":[]})";

TEST(AgentCheckTest, MissingProgramIsReportedBeforeAnythingElse) {
  Scratch s;
  auto agent = s.agent(s.root / "bin" / "corvella-agent");
  AgentCheck check = ensure_agent_running(*agent);
  EXPECT_FALSE(check.found);
  EXPECT_FALSE(check.enrolled);
  EXPECT_FALSE(check.status);
  EXPECT_EQ(check.trouble, "The agent program is missing from this installation.");

  // A folder in the program's place is not a program either.
  fs::create_directories(s.root / "bin" / "folder");
  EXPECT_FALSE(ensure_agent_running(*s.agent(s.root / "bin" / "folder")).found);
}

TEST(AgentCheckTest, NotEnrolledAsksAndStartsNothing) {
  Scratch s;
  ServiceDouble control;
  control.route("GET", "/v1/status", [](const auto&) { return HttpResponse::json(200, status_body); });
  s.write_control("127.0.0.1:" + std::to_string(control.port()));
  auto agent = s.agent(s.script("corvella-agent", "touch \"$0.ran\""));
  AgentCheck check = ensure_agent_running(*agent);
  EXPECT_TRUE(check.found);
  EXPECT_FALSE(check.enrolled);
  EXPECT_FALSE(check.status);
  EXPECT_FALSE(check.trouble);
  EXPECT_TRUE(control.requests().empty());
  EXPECT_FALSE(agent->child);
  EXPECT_TRUE(agent->starts.empty());
}

TEST(AgentCheckTest, AnAnsweringAgentIsUsedWithoutAStart) {
  Scratch s;
  s.enroll();
  ServiceDouble control;
  control.route("GET", "/v1/status", [](const auto&) { return HttpResponse::json(200, status_body); });
  s.write_control("127.0.0.1:" + std::to_string(control.port()));
  auto agent = s.agent(s.script("corvella-agent", "exit 0"));
  AgentCheck check = ensure_agent_running(*agent);
  ASSERT_TRUE(check.status);
  EXPECT_EQ(check.status->device_id, "dev-1");
  EXPECT_FALSE(check.trouble);
  EXPECT_FALSE(agent->child);
  EXPECT_TRUE(agent->starts.empty());
}

TEST(AgentCheckTest, StartsConnectWithItsEnvironmentAndLog) {
  Scratch s;
  s.enroll();
  // The stand-in records its arguments, its environment and its standard input, then says
  // something on both output streams.
  auto program = s.script("corvella-agent",
                          "dir=\"$(dirname \"$0\")\"\n"
                          "echo \"$@\" > \"$dir/args\"\n"
                          "echo \"$CORVELLA_MODEL_DIR|$CORVELLA_MODELS_FILE|$KEPT\" > \"$dir/env\"\n"
                          "cat > \"$dir/stdin\"\n"
                          "echo to-stdout\n"
                          "echo to-stderr >&2\n"
                          "touch \"$dir/done\"");
  ::setenv("KEPT", "inherited", 1);
  ::setenv("CORVELLA_MODEL_DIR", "overridden", 1);
  auto client = ControlClient::build();
  ASSERT_TRUE(client);
  auto agent = std::make_shared<Agent>(program, s.folder,
                                       EnvironmentPairs{{"CORVELLA_MODEL_DIR", "/data/corvella/models"},
                                                        {"CORVELLA_MODELS_FILE", "/cfg/corvella/models.json"}},
                                       *client);
  AgentCheck check = ensure_agent_running(*agent);
  ::unsetenv("KEPT");
  ::unsetenv("CORVELLA_MODEL_DIR");
  EXPECT_FALSE(check.status);
  EXPECT_FALSE(check.trouble);
  ASSERT_TRUE(Scratch::wait_for_file(s.root / "bin" / "done"));
  wait_child_end(*agent);
  EXPECT_EQ(s.read(s.root / "bin" / "args"), "connect --control\n");
  EXPECT_EQ(s.read(s.root / "bin" / "env"), "/data/corvella/models|/cfg/corvella/models.json|inherited\n");
  EXPECT_EQ(s.read(s.root / "bin" / "stdin"), "");
  EXPECT_EQ(s.read(s.folder / "agent.log"), "to-stderr\n");
  EXPECT_EQ(agent->starts.size(), 1u);
}

TEST(AgentCheckTest, ALiveChildThatNeverAnswersIsNotStartedTwice) {
  Scratch s;
  s.enroll();
  auto agent = s.agent(s.script("corvella-agent", "exec sleep 1000"));
  // Checks that overlap (the status loop, a command, pairing's polls) start one agent between them.
  std::vector<std::thread> checks;
  for (int i = 0; i < 4; ++i) checks.emplace_back([&] { (void)ensure_agent_running(*agent); });
  for (auto& t : checks) t.join();
  EXPECT_EQ(agent->starts.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    AgentCheck check = ensure_agent_running(*agent);
    EXPECT_FALSE(check.status);
    EXPECT_FALSE(check.trouble);
  }
  EXPECT_EQ(agent->starts.size(), 1u);
  stop_agent(*agent);
}

TEST(AgentCheckTest, RestartLimitHoldsForTenMinutes) {
  Scratch s;
  s.enroll();
  auto agent = s.agent(s.script("corvella-agent", "exit 1"));
  auto now = Clock::now();
  agent->clock = [&now] { return now; };
  const std::string held_text = "The agent stopped 3 times in ten minutes and was not started again. Its log is "
                                "agent.log in " + s.folder.string() + ".";

  // Three starts, a little apart; each child ends at once.
  for (int i = 0; i < 3; ++i) {
    AgentCheck check = ensure_agent_running(*agent);
    EXPECT_FALSE(check.trouble) << i;
    wait_child_end(*agent);
    now += 10s;
  }
  EXPECT_EQ(agent->starts.size(), 3u);
  // The first start is now 30 s old: every check is held back, and nothing starts.
  EXPECT_EQ(ensure_agent_running(*agent).trouble, held_text);
  EXPECT_FALSE(agent->child);
  now += 569s + 900ms;  // the first start is 599.9 s old: it still counts
  EXPECT_EQ(ensure_agent_running(*agent).trouble, held_text);
  EXPECT_EQ(agent->starts.size(), 3u);
  now += 100ms;  // exactly 600 s: it no longer counts and the agent is started again
  AgentCheck again = ensure_agent_running(*agent);
  EXPECT_FALSE(again.trouble);
  EXPECT_EQ(agent->starts.size(), 3u);
  wait_child_end(*agent);
  EXPECT_EQ(ensure_agent_running(*agent).trouble, held_text);
}

TEST(AgentCheckTest, AProgramThatCannotStartIsNeverCounted) {
  Scratch s;
  s.enroll();
  auto agent = s.agent(s.script("corvella-agent", "exit 0", fs::perms::owner_read | fs::perms::owner_write));
  for (int i = 0; i < 4; ++i) {
    AgentCheck check = ensure_agent_running(*agent);
    EXPECT_TRUE(check.found);
    EXPECT_EQ(check.trouble, "The agent could not be started: Permission denied");
  }
  EXPECT_TRUE(agent->starts.empty());
  EXPECT_FALSE(agent->child);
}

TEST(AgentCheckTest, ALogThatCannotBeOpenedStillStartsTheAgent) {
  struct Case {
    const char* what;
    std::function<void(const Scratch&)> spoil;
    bool as_root;  // root writes into read-only folders
  };
  const Case cases[] = {
      {"agent.log is a folder", [](const Scratch& s) { fs::create_directories(s.folder / "agent.log"); }, true},
      {"the agent folder is read-only",
       [](const Scratch& s) { fs::permissions(s.folder, fs::perms::owner_read | fs::perms::owner_exec); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.as_root && ::geteuid() == 0) continue;
    Scratch s;
    s.enroll();
    auto agent = s.agent(s.script("corvella-agent", "echo lost >&2; touch \"$(dirname \"$0\")/ran\""));
    c.spoil(s);
    EXPECT_FALSE(ensure_agent_running(*agent).trouble);
    ASSERT_TRUE(Scratch::wait_for_file(s.root / "bin" / "ran"));
    EXPECT_FALSE(fs::is_regular_file(s.folder / "agent.log"));
    EXPECT_EQ(agent->starts.size(), 1u);
  }
}

// While the program is leaving, or the identity is being forgotten, an enrolled agent that does
// not answer is not started; once the hold ends, the next check starts it.
TEST(AgentCheckTest, NothingStartsWhileStartsAreHeld) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<void>(Agent&)> hold;
  };
  const Case cases[] = {
      {"leaving",
       [](Agent& a) {
         auto on = std::make_shared<bool>(true);
         a.leaving = [on] { return *on; };
         return std::shared_ptr<void>(nullptr, [on](void*) { *on = false; });
       }},
      {"forgetting", [](Agent& a) { return std::shared_ptr<void>(std::make_shared<StartsHeld>(a)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.enroll();
    auto agent = s.agent(s.script("corvella-agent", "exec sleep 1000"));
    auto hold = c.hold(*agent);
    AgentCheck check = ensure_agent_running(*agent);
    EXPECT_TRUE(check.enrolled);
    EXPECT_FALSE(check.trouble);
    EXPECT_FALSE(agent->child);
    EXPECT_TRUE(agent->starts.empty());
    hold.reset();
    (void)ensure_agent_running(*agent);
    EXPECT_TRUE(agent->child);
    stop_agent(*agent);
  }
}

// An agent held from before whose agent.json is gone keeps the old identity in memory: the next
// check stops it and starts nothing.
TEST(AgentCheckTest, AHeldChildIsStoppedOnceItsIdentityIsGone) {
  Scratch s;
  s.enroll();
  auto agent = s.agent(s.script("corvella-agent", "exec sleep 1000"));
  ASSERT_FALSE(ensure_agent_running(*agent).trouble);
  ASSERT_TRUE(agent->child);
  pid_t pid = agent->child->pid();
  fs::remove(s.folder / "agent.json");
  AgentCheck check = ensure_agent_running(*agent);
  EXPECT_FALSE(check.enrolled);
  EXPECT_FALSE(agent->child);
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
  EXPECT_EQ(agent->starts.size(), 1u);
}

TEST(StopAgentTest, WithoutAChildLeavesControlFileAlone) {
  Scratch s;
  s.write_control("127.0.0.1:1");
  auto agent = s.agent(s.script("corvella-agent", "exit 0"));
  stop_agent(*agent);
  EXPECT_TRUE(fs::exists(s.folder / "control.json"));
}

TEST(StopAgentTest, AChildThatLeavesOnTermIsNotKilled) {
  Scratch s;
  s.enroll();
  // Removing control.json is the agent's own business when it stops in order; this one leaves it.
  auto agent = s.agent(s.script("corvella-agent", "trap 'exit 0' TERM\ntouch \"$(dirname \"$0\")/ready\"\n"
                                                  "while :; do sleep 0.05; done"));
  ASSERT_FALSE(ensure_agent_running(*agent).trouble);
  ASSERT_TRUE(Scratch::wait_for_file(s.root / "bin" / "ready"));
  s.write_control("127.0.0.1:1");
  agent->stop_grace = 60s;  // it must leave long before this
  stop_agent(*agent);
  EXPECT_FALSE(agent->child);
  EXPECT_TRUE(fs::exists(s.folder / "control.json"));
}

TEST(StopAgentTest, AChildThatStaysIsKilledAndItsControlFileRemoved) {
  Scratch s;
  s.enroll();
  auto agent = s.agent(s.script("corvella-agent", "trap '' TERM\ntouch \"$(dirname \"$0\")/ready\"\nexec sleep 1000"));
  ASSERT_FALSE(ensure_agent_running(*agent).trouble);
  ASSERT_TRUE(Scratch::wait_for_file(s.root / "bin" / "ready"));
  pid_t pid = agent->child->pid();
  s.write_control("127.0.0.1:1");
  agent->stop_grace = 300ms;
  agent->stop_poll = 20ms;
  stop_agent(*agent);
  EXPECT_FALSE(agent->child);
  EXPECT_FALSE(fs::exists(s.folder / "control.json"));
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
  EXPECT_EQ(agent->starts.size(), 1u);
}

TEST(AgentPlaces, ProgramRule) {
  ::unsetenv("CORVELLA_AGENT");
  EXPECT_EQ(agent_program("/opt/corvella/corvella-desktop"), fs::path("/opt/corvella/corvella-agent"));
  EXPECT_EQ(agent_program(""), fs::path("corvella-agent"));
  EXPECT_EQ(agent_program("corvella-desktop"), fs::path("corvella-agent"));
  ::setenv("CORVELLA_AGENT", "", 1);
  EXPECT_EQ(agent_program("/opt/corvella/corvella-desktop"), fs::path("/opt/corvella/corvella-agent"));
  ::setenv("CORVELLA_AGENT", "relative/agent", 1);
  EXPECT_EQ(agent_program("/opt/corvella/corvella-desktop"), fs::path("relative/agent"));
  ::unsetenv("CORVELLA_AGENT");
}

TEST(AgentPlaces, EnvironmentPairs) {
  Scratch s;
  fs::path resources = s.root / "resources";
  ::unsetenv("CORVELLA_MODEL_RUNTIME");
  EnvironmentPairs without = {{"CORVELLA_MODEL_DIR", "/d/corvella/models"},
                              {"CORVELLA_MODELS_FILE", "/c/corvella/models.json"}};
  EXPECT_EQ(agent_environment("/c", "/d", std::nullopt), without);
  EXPECT_EQ(agent_environment("/c", "/d", resources), without);  // no bundled runtime there

  fs::create_directories(resources / "runtime");
  std::ofstream(resources / "runtime" / "llama-server") << "x";
  EnvironmentPairs with = without;
  with.insert(with.begin(), std::pair<std::string, std::string>("CORVELLA_MODEL_RUNTIME", (resources / "runtime" / "llama-server").string()));
  EXPECT_EQ(agent_environment("/c", "/d", resources), with);
  ::setenv("CORVELLA_MODEL_RUNTIME", "", 1);
  EXPECT_EQ(agent_environment("/c", "/d", resources), with);
  ::setenv("CORVELLA_MODEL_RUNTIME", "/own/llama", 1);
  EXPECT_EQ(agent_environment("/c", "/d", resources), without);
  ::unsetenv("CORVELLA_MODEL_RUNTIME");
}

}  // namespace
}  // namespace corvella_desktop::agent
