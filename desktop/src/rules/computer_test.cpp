#include "desktop/src/rules/computer.h"

#include <gtest/gtest.h>

#include "desktop/src/lib/test_queue.h"
#include "desktop/src/rules/test_support.h"

namespace corvella_desktop::rules {
namespace {

using namespace std::chrono_literals;
using agent::testing::Scratch;
using json = nlohmann::json;
using testing::FakeControl;
using testing::fixed;
using testing::Line;
namespace fs = std::filesystem;

using lib::TestQueue;

// The three commands through the dispatcher, with the managed state the setup step makes, an
// enrolled agent answering through a fake control API, and the clock at 12:00 on mains power.
class ComputerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_path = s.root / "data" / "app.corvella.desktop" / "settings.json";
    state.manage(std::make_shared<SettingsFile>(SettingsFile{settings_path}));
    state.manage(std::make_shared<StatusLine>(tray.line));
    register_computer_bodies(dispatcher, state, [] { return fixed(720); });
  }
  void answering_agent(FakeControl& control) {
    s.enroll();
    s.write_control(control.address());
    state.manage(s.agent(s.script("corvella-agent", "exit 1")));
  }

  // Calls and gives the answer (or the rejection) as JSON.
  std::pair<bool, json> call(std::string_view name, const json& args = json::object()) {
    std::optional<lib::Outcome> got;
    dispatcher.dispatch(name, args, nullptr, [&](lib::Outcome o) { got = std::move(o); });
    gui.run_until([&] { return got.has_value(); });
    if (!got) return {false, nullptr};
    return *got ? std::pair{true, json::parse(got->value().text)} : std::pair{false, json::parse(got->error().text)};
  }
  Rules stored_rules() { return load_settings(settings_path).rules; }

  Scratch s;
  fs::path settings_path;
  Line tray;
  lib::TaskPool pool;
  TestQueue gui;
  lib::Dispatcher dispatcher{pool, gui};
  lib::ManagedState state;
};

TEST_F(ComputerCommandTest, SetPausedPausesTheAgentBeforeItAnswers) {
  FakeControl control;
  answering_agent(control);
  auto [ok, answer] = call("set_paused", {{"paused", true}});
  ASSERT_TRUE(ok) << answer;
  EXPECT_EQ(control.changes(), std::vector<std::string>{"pause"});
  EXPECT_EQ(answer["held"], "by_hand");
  EXPECT_EQ(answer["agent"]["status"]["paused"], true);
  EXPECT_EQ(tray.last(), "Paused");
  EXPECT_TRUE(stored_rules().paused_by_hand);

  auto [ok2, resumed] = call("set_paused", {{"paused", false}});
  ASSERT_TRUE(ok2);
  EXPECT_EQ(control.changes(), (std::vector<std::string>{"pause", "resume"}));
  EXPECT_TRUE(resumed["held"].is_null());
  EXPECT_EQ(tray.last(), "Connected");
}

TEST_F(ComputerCommandTest, AnswersTheSummaryWithItsKeysInOrder) {
  FakeControl control;
  answering_agent(control);
  std::optional<lib::Outcome> got;
  dispatcher.dispatch("computer", json::object(), nullptr, [&](lib::Outcome o) { got = std::move(o); });
  gui.run_until([&] { return got.has_value(); });
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(got->value().text,
            R"({"agent":{"found":true,"enrolled":true,"status":{"version":"0.2.0","device_id":"dev-1","name":"box",)"
            R"("server":"http://s","connected":true,"paused":false,"can_run_jobs":true,"models":null},"trouble":null},)"
            R"("drune":null,"rules":{"paused_by_hand":false,"only_idle":false,"idle_minutes":5,"only_mains":false,)"
            R"("only_hours":false,"from_minute":1320,"to_minute":420},"held":null})");
  EXPECT_FALSE(fs::exists(settings_path));  // computer stores nothing
}

TEST_F(ComputerCommandTest, SetPausedFalseStaysPausedOutsideTheHours) {
  FakeControl control(true);
  answering_agent(control);
  Settings stored;
  stored.rules.paused_by_hand = true;
  stored.rules.only_hours = true;
  stored.rules.from_minute = 1320 + 1440;  // normalised on the way
  ASSERT_TRUE(save_settings(settings_path, stored));
  auto [ok, answer] = call("set_paused", {{"paused", false}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(answer["held"], "outside_hours");
  EXPECT_TRUE(control.changes().empty());
  EXPECT_EQ(tray.last(), "Waiting: outside the hours you set");
  EXPECT_FALSE(stored_rules().paused_by_hand);
  EXPECT_EQ(stored_rules().from_minute, 1320);
}

TEST_F(ComputerCommandTest, SetPausedOnAnUnpairedComputerIsStoredButSilent) {
  state.manage(s.agent(s.script("corvella-agent", "exit 1")));
  auto [ok, answer] = call("set_paused", {{"paused", true}});
  ASSERT_FALSE(ok);
  EXPECT_EQ(answer, json::parse(R"({"code":"agent_silent","retry_ms":null,"status":0})"));
  EXPECT_TRUE(stored_rules().paused_by_hand);
  EXPECT_EQ(tray.last(), "This computer is not in a drune yet");
}

TEST_F(ComputerCommandTest, SetRulesStoresSixValuesNormalised) {
  FakeControl control;
  answering_agent(control);
  Settings stored;
  stored.drune = Drune{"d-1", "Home"};
  stored.rules = Rules{false, false, 30, true, true, 0, 60};
  stored.no_crash_reports = true;
  ASSERT_TRUE(save_settings(settings_path, stored));

  struct Case {
    json rules;
    Rules expected;
  };
  const Case cases[] = {
      {{{"only_idle", true}}, Rules{false, true, 5, false, false, 1320, 420}},
      {{{"paused_by_hand", true}, {"idle_minutes", 0}, {"from_minute", 1440}, {"ignored", "x"}},
       Rules{false, false, 1, false, false, 0, 420}},
      {json::array({true, false, 500, false, false, 2000, 1439}), Rules{false, false, 240, false, false, 560, 1439}},
  };
  for (const auto& c : cases) {
    auto [ok, answer] = call("set_rules", {{"rules", c.rules}});
    ASSERT_TRUE(ok) << answer;
    EXPECT_EQ(stored_rules(), c.expected) << c.rules;
    EXPECT_EQ(answer["rules"]["idle_minutes"], c.expected.idle_minutes);
    EXPECT_EQ(answer["rules"]["paused_by_hand"], false);
    EXPECT_EQ(answer["drune"]["id"], "d-1");
    EXPECT_TRUE(load_settings(settings_path).no_crash_reports);
  }
  // With the agent paused by hand, set_rules keeps that.
  ASSERT_TRUE(call("set_paused", {{"paused", true}}).first);
  auto [ok, answer] = call("set_rules", {{"rules", {{"paused_by_hand", false}}}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(stored_rules().paused_by_hand);
  EXPECT_EQ(answer["held"], "by_hand");
}

TEST_F(ComputerCommandTest, UnreadableRulesAreRefusedBeforeAnythingIsStored) {
  FakeControl control;
  answering_agent(control);
  const json cases[] = {
      {{"idle_minutes", -1}}, {{"idle_minutes", 2.5}}, {{"only_idle", "yes"}}, {{"from_minute", 70000}},
      {{"only_mains", nullptr}}, json::array({true, true, 5, true, true, 1, 2, 3}), json("rules"),
  };
  for (const auto& rules : cases) {
    auto [ok, answer] = call("set_rules", {{"rules", rules}});
    EXPECT_FALSE(ok);
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_TRUE(answer.get<std::string>().starts_with("invalid args `rules` for command `set_rules`")) << answer;
  }
  auto [ok, answer] = call("set_paused", {{"paused", "true"}});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(answer.is_string());
  EXPECT_FALSE(fs::exists(settings_path));
  EXPECT_EQ(control.requests(), 0u);
}

TEST_F(ComputerCommandTest, AFailedSaveAnswersSettingsAndRunsNoTick) {
  FakeControl control(true);
  answering_agent(control);
  fs::create_directories(settings_path.parent_path().parent_path());
  std::ofstream(settings_path.parent_path()) << "a file where the folder belongs";
  for (auto [name, args] : {std::pair{"set_paused", json{{"paused", false}}},
                            std::pair{"set_rules", json{{"rules", json::object()}}}}) {
    auto [ok, answer] = call(name, args);
    EXPECT_FALSE(ok);
    EXPECT_EQ(answer, json::parse(R"({"code":"settings","retry_ms":null,"status":0})")) << name;
  }
  EXPECT_EQ(control.requests(), 0u);
}

TEST_F(ComputerCommandTest, ComputerShowsAMissingProgramWithoutAnError) {
  state.manage(s.agent(s.root / "bin" / "nowhere"));
  auto [ok, answer] = call("computer");
  ASSERT_TRUE(ok);
  EXPECT_EQ(answer["agent"]["found"], false);
  EXPECT_EQ(answer["agent"]["trouble"], "The agent program is missing from this installation.");
  EXPECT_TRUE(answer["agent"]["status"].is_null());
}

}  // namespace
}  // namespace corvella_desktop::rules
