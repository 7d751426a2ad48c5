// Pairing against the service double: the hand-off with the real agent built in this tree (code,
// enrollment, the wait for its control API, "My drune", the choice among several drunes), and its
// failures with stand-in agents.
#include "desktop/src/pairing/pairing.h"

#include <gtest/gtest.h>

#include "desktop/src/pairing/test_fixture.h"
#include "desktop/src/pairing/uninstall.h"
#include "desktop/src/rules/settings.h"

namespace corvella_desktop::pairing {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr const char* bad_answer = R"({"code":"bad_answer","retry_ms":null,"status":0})";
const AgentWait quick{2s, 20ms};

std::string remembered(const Fixture& f) {
  auto drune = rules::load_settings(f.home.settings).drune;
  return drune ? records::write(*drune) : "none";
}

TEST(ComputerName, Rule) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"tower", "tower"},
      {"  tower-1.lan_2 \t", "tower-1.lan_2"},
      {"\xc2\xa0" "9box\xc2\xa0", "9box"},  // no-break spaces count as white space
      {std::string(40, 'a'), std::string(40, 'a')},
  };
  for (const auto& [name, want] : accepted) {
    SCOPED_TRACE(name);
    auto r = check_computer_name(name);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, want);
  }
  for (std::string name : {std::string(), std::string("   "), std::string("-tower"), std::string(".tower"),
                           std::string("_tower"), std::string("my tower"), std::string("a/b"), std::string("a:b"),
                           std::string("caf\xc3\xa9"), std::string(41, 'a')}) {
    SCOPED_TRACE(name);
    auto r = check_computer_name(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "bad_name");
  }
}

TEST(Pair, RealAgentJoinsTheFirstDrune) {
  Fixture f;
  f.make_agent(CORVELLA_AGENT_BIN);
  EXPECT_EQ(show(pair(f.session, *f.agent, f.home.settings, "  tower-1 ", {20s, 50ms})),
            R"({"device_id":"dev-1","drune":{"id":"drune-1","name":"My drune"},"choose":[]})");
  EXPECT_EQ(f.account.code_requests(), std::vector<std::vector<std::string>>{{"tower-1"}});
  EXPECT_TRUE(f.account.enrollment().used(f.account.issued_codes().at(0)));
  ASSERT_EQ(f.account.drunes().size(), 1u);
  EXPECT_EQ(f.account.drunes()[0].devices, std::set<std::string>{"dev-1"});
  EXPECT_EQ(remembered(f), R"({"id":"drune-1","name":"My drune"})");

  // Enrolled now: the name is not looked at, no code is asked for, the one drune is joined again.
  EXPECT_EQ(show(pair(f.session, *f.agent, f.home.settings, "", {20s, 50ms})),
            R"({"device_id":"dev-1","drune":{"id":"drune-1","name":"My drune"},"choose":[]})");
  EXPECT_EQ(f.account.code_requests().size(), 1u);
  EXPECT_EQ(f.account.drunes().size(), 1u);
}

TEST(Pair, ThenUninstallWithTheRealAgent) {
  Fixture f;
  f.make_agent(CORVELLA_AGENT_BIN);
  ASSERT_TRUE(pair(f.session, *f.agent, f.home.settings, "tower", {20s, 50ms}));
  Leaving leaving;
  auto report = uninstall(f.session, *f.agent, leaving, std::unexpected(std::string("no autostart here")),
                          records::Choices{true, true}, identifier);
  ASSERT_TRUE(report) << records::write(report.error());
  EXPECT_EQ(report->removed, (std::vector<std::string>{"This computer, from your account", "The sign-in kept on this computer",
                                                       "This computer's identity and the agent's settings",
                                                       "The app's settings, logs and saved data"}));
  EXPECT_TRUE(report->failed.empty());
  EXPECT_TRUE(f.account.devices().empty());
  EXPECT_FALSE(fs::exists(f.home.agent_folder));
  EXPECT_FALSE(fs::exists(f.home.settings));
  std::lock_guard lock(f.agent->child_mu);
  EXPECT_FALSE(f.agent->child);  // stopped before its files went
}

TEST(Pair, SeveralDrunesAreForTheUserToChoose) {
  Fixture f;
  for (auto [id, name] : {std::pair{"d-a", "Alpha"}, {"d-b", "Beta"}, {"d-c", "Gamma"}}) f.account.add_drune(id, name);
  f.make_agent(CORVELLA_AGENT_BIN);
  EXPECT_EQ(show(pair(f.session, *f.agent, f.home.settings, "tower", {20s, 50ms})),
            R"({"device_id":"dev-1","drune":null,"choose":[{"id":"d-a","name":"Alpha"},{"id":"d-b","name":"Beta"},{"id":"d-c","name":"Gamma"}]})");
  EXPECT_FALSE(fs::exists(f.home.settings));
  for (const auto& d : f.account.drunes()) EXPECT_TRUE(d.devices.empty());

  EXPECT_EQ(show(join_drune(f.session, *f.agent, f.home.settings, {"d-b", "Beta"})), "null");
  EXPECT_EQ(f.account.drunes()[1].devices, std::set<std::string>{"dev-1"});
  EXPECT_EQ(remembered(f), R"({"id":"d-b","name":"Beta"})");
}

TEST(Pair, StopsEarlyInThisOrder) {
  struct Row {
    const char* what;
    bool signed_in;
    const char* program;  // "missing", "folder" or "standin"
    bool enrolled;
    std::string name;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"no sign-in before a missing program", false, "missing", false, "tower",
       R"({"code":"unauthenticated","retry_ms":null,"status":401})"},
      {"missing program, enrolled", true, "missing", true, "tower", R"({"code":"no_agent","retry_ms":null,"status":0})"},
      {"program is a folder", true, "folder", false, "tower", R"({"code":"no_agent","retry_ms":null,"status":0})"},
      {"bad name", true, "standin", false, " my tower", R"({"code":"bad_name","retry_ms":null,"status":0})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    if (!row.signed_in) f.store->token.reset();
    if (row.enrolled) f.home.enroll();
    std::string program = row.program;
    fs::path path = program == "standin" ? f.home.script("corvella-agent", standin_agent_body())
                    : program == "folder" ? f.home.root / "bin"
                                          : f.home.root / "bin" / "nothing";
    f.make_agent(path);
    EXPECT_EQ(show(pair(f.session, *f.agent, f.home.settings, row.name, quick)), row.want);
    EXPECT_TRUE(f.service.requests().empty());
    EXPECT_EQ(f.home.enrolled(), row.enrolled);
  }
}

TEST(Pair, CodeRepliesWithoutACode) {
  auto json = HttpResponse::json;
  const std::vector<std::pair<HttpResponse, std::string>> rows = {
      {json(201, R"({"codes":[]})"), bad_answer},
      {json(201, ""), bad_answer},
      {json(201, R"({"code":"ABC"})"), bad_answer},
      {json(429, R"({"error":"too_many_codes","retry_ms":1000})"), R"({"code":"too_many_codes","retry_ms":1000,"status":429})"},
  };
  for (const auto& [reply, want] : rows) {
    SCOPED_TRACE(reply.body);
    Fixture f;
    f.standin_agent();
    f.service.route("POST", "/api/v1/enrollment_codes", [reply](const HttpRequest&) { return reply; });
    EXPECT_EQ(show(pair(f.session, *f.agent, f.home.settings, "tower", quick)), want);
    EXPECT_FALSE(f.home.enrolled());  // the agent was not run
    EXPECT_EQ(f.log(), std::vector<std::string>{"POST /api/v1/enrollment_codes"});
  }
}

TEST(Pair, ReplyWithTwoCodesEnrollsWithTheFirst) {
  Fixture f;
  f.make_agent(f.home.script("corvella-agent",
                             "[ \"$1\" = enroll ] && echo \"$CORVELLA_ENROLL_CODE\" > \"$(dirname \"$0\")/code\"\n" +
                                 standin_agent_body()));
  f.service.route("POST", "/api/v1/enrollment_codes", [](const HttpRequest&) {
    return HttpResponse::json(201, R"({"codes":[{"code":"FIRST-1111"},{"code":"SECOND-2222"}]})");
  });
  (void)pair(f.session, *f.agent, f.home.settings, "tower", quick);
  EXPECT_TRUE(f.home.enrolled());
  EXPECT_EQ(f.home.read(f.home.root / "bin" / "code"), "FIRST-1111\n");
}

TEST(Pair, EnrollmentRefusedByTheAgent) {
  Fixture f;
  // The real agent with a code the service does not know.
  f.service.route("POST", "/api/v1/enrollment_codes",
                  [](const HttpRequest&) { return HttpResponse::json(201, R"({"codes":[{"code":"UNKNOWN-1"}]})"); });
  f.make_agent(CORVELLA_AGENT_BIN);
  EXPECT_EQ(show(pair(f.session, *f.agent, f.home.settings, "tower", quick)),
            R"({"code":"enroll_failed","retry_ms":null,"status":0})");
  EXPECT_FALSE(f.home.enrolled());
  EXPECT_EQ(f.service.requests_to("/api/v1/enrollment_codes/redeem").size(), 1u);
  EXPECT_TRUE(f.service.requests_to("/api/v1/drunes").empty());
}

TEST(Pair, AgentThatDoesNotAnswer) {
  {
    // Starts, never answers: the wait runs out; the computer stays enrolled.
    Fixture f;
    f.standin_agent();
    EXPECT_EQ(show(pair(f.session, *f.agent, f.home.settings, "tower", {300ms, 20ms})),
              R"({"code":"agent_silent","retry_ms":null,"status":0})");
    EXPECT_TRUE(f.home.enrolled());
    EXPECT_TRUE(f.service.requests_to("/api/v1/drunes").empty());
  }
  {
    // Cannot be started at all: no waiting for the limit.
    Fixture f;
    f.home.enroll();
    fs::path program = f.home.file(f.home.root / "bin" / "corvella-agent", "#!/bin/sh\n");
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    f.make_agent(program);
    EXPECT_EQ(show(pair(f.session, *f.agent, f.home.settings, "tower", quick)),
              R"({"code":"agent_silent","retry_ms":null,"status":0})");
  }
}

TEST(Pair, DruneStepFailuresAreAnsweredUnchanged) {
  struct Row {
    const char* what;
    std::string method, path;
    HttpResponse reply;
    std::string want;
  };
  auto json = HttpResponse::json;
  const std::vector<Row> rows = {
      {"list refused", "GET", "/api/v1/drunes", json(503, R"({"error":"maintenance"})"),
       R"({"code":"maintenance","retry_ms":null,"status":503})"},
      {"list unreadable", "GET", "/api/v1/drunes", json(200, ""), bad_answer},
      {"create refused", "POST", "/api/v1/drunes", json(403, R"({"error":"limit_reached"})"),
       R"({"code":"limit_reached","retry_ms":null,"status":403})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.home.enroll();
    f.answer_status();
    f.standin_agent();
    HttpResponse reply = row.reply;
    f.service.route(row.method, row.path, [reply](const HttpRequest&) { return reply; });
    EXPECT_EQ(show(pair(f.session, *f.agent, f.home.settings, "tower", quick)), row.want);
    EXPECT_FALSE(fs::exists(f.home.settings));
  }
}

TEST(JoinDrune, NeedsTheRunningAgent) {
  Fixture f;
  f.home.enroll();
  f.standin_agent();
  EXPECT_EQ(show(join_drune(f.session, *f.agent, f.home.settings, {"d-a", "Alpha"})),
            R"({"code":"agent_silent","retry_ms":null,"status":0})");
  EXPECT_TRUE(f.service.requests().empty());
  {
    std::lock_guard lock(f.agent->child_mu);
    EXPECT_FALSE(f.agent->child);  // nothing was started
  }

  f.answer_status();
  f.account.add_drune("d-a", "Alpha");
  f.device_id = "dev/1";
  EXPECT_EQ(show(join_drune(f.session, *f.agent, f.home.settings, {"d-a", "Alpha"})), bad_answer);
  EXPECT_EQ(show(join_drune(f.session, *f.agent, f.home.settings, {std::string(65, 'd'), "Long"})), bad_answer);
  EXPECT_TRUE(f.service.requests().empty());
  f.store->token.reset();
  EXPECT_EQ(show(join_drune(f.session, *f.agent, f.home.settings, {"d-a", "Alpha"})),
            R"({"code":"unauthenticated","retry_ms":null,"status":401})");
}

TEST(ChooseDrune, UnwritableSettingsAfterTheJoin) {
  Fixture f;
  f.home.enroll();
  f.answer_status();
  f.standin_agent();
  f.account.add_drune("d-a", "Alpha");
  // The settings folder's place is taken by a file: the save fails, whoever runs it.
  f.home.file(f.home.data / identifier, "in the way");
  EXPECT_EQ(show(pair(f.session, *f.agent, f.home.settings, "tower", quick)),
            R"({"code":"settings","retry_ms":null,"status":0})");
  EXPECT_EQ(f.account.drunes()[0].devices, std::set<std::string>{"dev-1"});
  EXPECT_EQ(show(join_drune(f.session, *f.agent, f.home.settings, {"d-a", "Alpha"})),
            R"({"code":"settings","retry_ms":null,"status":0})");

  fs::remove(f.home.data / identifier);
  rules::Settings before;
  before.rules.idle_minutes = 0;  // kept as loaded, not normalised
  before.no_crash_reports = true;
  ASSERT_TRUE(rules::save_settings(f.home.settings, before));
  EXPECT_EQ(show(join_drune(f.session, *f.agent, f.home.settings, {"d-a", "Alpha"})), "null");
  auto after = rules::load_settings(f.home.settings);
  EXPECT_EQ(records::write(*after.drune), R"({"id":"d-a","name":"Alpha"})");
  EXPECT_EQ(after.rules.idle_minutes, 0u);
  EXPECT_TRUE(after.no_crash_reports);
}

}  // namespace
}  // namespace corvella_desktop::pairing
