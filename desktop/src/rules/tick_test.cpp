#include "desktop/src/rules/tick.h"

#include <future>
#include <gtest/gtest.h>

#include "desktop/src/rules/test_support.h"

namespace corvella_desktop::rules {
namespace {

using namespace std::chrono_literals;
using agent::testing::Scratch;
using testing::FakeControl;
using testing::fixed;
using testing::Line;
namespace fs = std::filesystem;

TEST(HoldReason, PrecedenceAndLimits) {
  struct Case {
    const char* what;
    Rules rules;
    unsigned minute;
    Power power;
    std::optional<uint64_t> idle;
    std::optional<Held> held;
  };
  auto rules = [](bool by_hand, bool idle, uint32_t minutes, bool mains, bool hours, uint16_t from, uint16_t to) {
    return Rules{by_hand, idle, minutes, mains, hours, from, to};
  };
  const Rules all_on = rules(true, true, 5, true, true, 540, 1020);
  const Case cases[] = {
      {"no rule", Rules{}, 0, Power::unknown, std::nullopt, std::nullopt},
      {"by hand beats everything", all_on, 0, Power::on_battery, std::nullopt, Held::by_hand},
      {"hours beat battery", rules(false, true, 5, true, true, 540, 1020), 100, Power::on_battery, std::nullopt,
       Held::outside_hours},
      {"battery beats idle unknown", rules(false, true, 5, true, false, 0, 0), 0, Power::on_battery, std::nullopt,
       Held::on_battery},
      {"power unknown", rules(false, true, 5, true, false, 0, 0), 0, Power::unknown, 0, Held::power_unknown},
      {"idle unknown", rules(false, true, 5, false, false, 0, 0), 0, Power::on_battery, std::nullopt,
       Held::idle_unknown},
      {"battery ignored without its rule", rules(false, false, 5, false, false, 0, 0), 0, Power::on_battery, 0,
       std::nullopt},
      // Idle: exactly the minutes is enough, one second less is in use; "no" hint means 0.
      {"idle exactly", rules(false, true, 5, false, false, 0, 0), 0, Power::mains, 300, std::nullopt},
      {"idle a second short", rules(false, true, 5, false, false, 0, 0), 0, Power::mains, 299, Held::in_use},
      {"active", rules(false, true, 1, false, false, 0, 0), 0, Power::mains, 0, Held::in_use},
      // Hours across midnight, 22:00 to 07:00.
      {"1319 outside", rules(false, false, 5, false, true, 1320, 420), 1319, Power::mains, 0, Held::outside_hours},
      {"1320 inside", rules(false, false, 5, false, true, 1320, 420), 1320, Power::mains, 0, std::nullopt},
      {"419 inside", rules(false, false, 5, false, true, 1320, 420), 419, Power::mains, 0, std::nullopt},
      {"420 outside", rules(false, false, 5, false, true, 1320, 420), 420, Power::mains, 0, Held::outside_hours},
      // Hours within a day, 09:00 to 17:00.
      {"539 outside", rules(false, false, 5, false, true, 540, 1020), 539, Power::mains, 0, Held::outside_hours},
      {"540 inside", rules(false, false, 5, false, true, 540, 1020), 540, Power::mains, 0, std::nullopt},
      {"1020 outside", rules(false, false, 5, false, true, 540, 1020), 1020, Power::mains, 0, Held::outside_hours},
      {"equal ends set no limit", rules(false, false, 5, false, true, 600, 600), 5, Power::mains, 0, std::nullopt},
      {"hours off", rules(false, false, 5, false, false, 540, 1020), 100, Power::mains, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hold_reason(c.rules, c.minute, c.power, c.idle), c.held) << c.what;
}

TEST(IdleHint, LoginctlOutput) {
  const uint64_t now = 1'700'000'000'000'000;
  struct Case {
    std::string output;
    std::optional<uint64_t> idle;
  };
  const Case cases[] = {
      {"IdleHint=no\nIdleSinceHint=0\n", 0},
      {"IdleHint=yes\r\nIdleSinceHint=" + std::to_string(now - 300'000'000) + "\r\n", 300},
      {"IdleSinceHint=" + std::to_string(now - 299'999'999) + "\nIdleHint=yes", 299},
      {"IdleHint=yes\nIdleSinceHint= +" + std::to_string(now - 61'000'000) + " \n", 61},
      {"IdleHint=yes\nIdleSinceHint=0\n", now / 1'000'000},
      {"IdleHint=yes\nIdleSinceHint=" + std::to_string(now + 5) + "\n", 0},
      {"IdleHint=yes\nIdleSinceHint=\n", std::nullopt},
      {"IdleHint=yes\n", std::nullopt},
      {"IdleHint=yes\nIdleSinceHint=-5\n", std::nullopt},
      {"IdleHint=yes\nIdleSinceHint=++5\n", std::nullopt},
      {"IdleHint=yes\nIdleSinceHint=12x\n", std::nullopt},
      {"IdleHint=yes\nIdleSinceHint=18446744073709551616\n", std::nullopt},
      {"IdleHint=Yes\nIdleSinceHint=0\n", std::nullopt},
      {"IdleHint= no\n", std::nullopt},
      {"IdleHint=no\r", std::nullopt},  // a carriage return without a line feed stays in the value
      {"IdleHintX=no\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_idle_hint(c.output, now), c.idle) << c.output;

  EXPECT_EQ(find_property("A=1\nAB=2\nB=\nA=3", "AB"), "2");
  EXPECT_EQ(find_property("A=1\nAB=2\nB=\nA=3", "A"), "1");
  EXPECT_EQ(find_property("A=1\nAB=2\nB=\nA=3", "B"), "");
  EXPECT_EQ(find_property("ABC=1", "AB"), std::nullopt);
}

// The real idle probe with a stand-in loginctl first on PATH: which session ids it asks about, the
// arguments it gives, and a loginctl that fails or hangs.
TEST(IdleProbe, AsksLoginctlAboutTheSession) {
  Scratch s;
  const fs::path bin = s.root / "bin";
  const fs::path args = s.root / "args";
  auto standin = [&](const std::string& body) {
    (void)s.script("loginctl", "echo \"$@\" > \"" + args.string() + "\"\n" + body);
  };
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* old_id = std::getenv("XDG_SESSION_ID");
  const std::optional<std::string> kept_id = old_id ? std::optional<std::string>(old_id) : std::nullopt;
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  struct Case {
    const char* what;
    std::optional<std::string> id;
    std::string body;
    std::optional<uint64_t> idle;
    bool asked;
  };
  const Case cases[] = {
      {"no session id", std::nullopt, "echo IdleHint=no", std::nullopt, false},
      {"empty session id", "", "echo IdleHint=no", std::nullopt, false},
      {"hyphen", "c2-1", "echo IdleHint=no", std::nullopt, false},
      {"a space", "c2 ", "echo IdleHint=no", std::nullopt, false},
      {"not ASCII", "c\xc3\xa9", "echo IdleHint=no", std::nullopt, false},
      {"letters and digits", "c2", "echo IdleHint=no", 0, true},
      {"no idle hint", "42", "echo IdleHint=maybe", std::nullopt, true},
      {"fails", "c2", "echo IdleHint=no; exit 1", std::nullopt, true},
      {"hangs", "c2", "exec sleep 1000", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(args);
    standin(c.body);
    if (c.id) ::setenv("XDG_SESSION_ID", c.id->c_str(), 1);
    else ::unsetenv("XDG_SESSION_ID");
    auto idle = system_probes(std::chrono::milliseconds(300)).idle_seconds();
    EXPECT_EQ(idle, c.idle);
    EXPECT_EQ(fs::exists(args), c.asked);
    if (c.asked)
      EXPECT_EQ(s.read(args), "show-session " + *c.id + " --property=IdleHint --property=IdleSinceHint\n");
  }
  ::setenv("PATH", old_path.c_str(), 1);
  if (kept_id) ::setenv("XDG_SESSION_ID", kept_id->c_str(), 1);
  else ::unsetenv("XDG_SESSION_ID");
}

TEST(PowerState, SupplyFolders) {
  Scratch s;
  struct Entry {
    const char* name;
    const char* type;
    const char* online;  // null: no file
    const char* scope;
    const char* status;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    Power power;
  };
  const Case cases[] = {
      {"no entries (a desktop computer)", {}, Power::mains},
      {"laptop on battery", {{"AC", "Mains", "0\n", nullptr, nullptr}, {"BAT0", "Battery", nullptr, nullptr, "Discharging\n"}},
       Power::on_battery},
      {"laptop on a USB-C supply", {{"ucsi", "USB_C", "1", nullptr, nullptr}, {"BAT0", "Battery", nullptr, "System", "Discharging"}},
       Power::mains},
      {"a mouse battery discharging", {{"hid-mouse", "Battery", nullptr, "Device", "Discharging"}}, Power::mains},
      {"charging", {{"BAT0", "Battery", nullptr, nullptr, "Charging"}}, Power::mains},
      {"full", {{"BAT0", "Battery", nullptr, nullptr, "Full"}}, Power::mains},
      {"type in lower case is nothing", {{"BAT0", "battery", nullptr, nullptr, "Discharging"}}, Power::mains},
      {"unreadable online counts as offline", {{"AC", "Mains", nullptr, nullptr, nullptr}, {"BAT0", "Battery", nullptr, nullptr, "Discharging"}},
       Power::on_battery},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path folder = s.root / ("supply" + std::to_string(n++));
    fs::create_directories(folder);
    for (const auto& e : c.entries) {
      fs::create_directories(folder / e.name);
      auto put = [&](const char* file, const char* text) {
        if (text) std::ofstream(folder / e.name / file) << text;
      };
      put("type", e.type);
      put("online", e.online);
      put("scope", e.scope);
      put("status", e.status);
    }
    EXPECT_EQ(read_power_state(folder), c.power) << c.what;
  }
  EXPECT_EQ(read_power_state(s.root / "missing"), Power::unknown);

  std::ofstream(s.root / "bad") << "Mains\xff";
  EXPECT_EQ(read_sysfs_text(s.root / "bad"), "");
  std::ofstream(s.root / "good") << " \tUSB_PD\n";
  EXPECT_EQ(read_sysfs_text(s.root / "good"), "USB_PD");
}

// A tick against an enrolled agent that answers through a fake control API.
class TickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.enroll();
    settings.path = s.root / "data" / "settings.json";
  }
  std::shared_ptr<agent::Agent> answering(FakeControl& control) {
    s.write_control(control.address());
    return s.agent(s.script("corvella-agent", "exit 1"));
  }
  void store(Rules rules) {
    Settings stored;
    stored.rules = rules;
    stored.drune = Drune{"d-1", "Home"};
    ASSERT_TRUE(save_settings(settings.path, stored));
  }
  Scratch s;
  SettingsFile settings;
  Line tray;
};

TEST_F(TickTest, PausesAndResumesOnlyWhenTheFlagDisagrees) {
  struct Case {
    const char* what;
    Rules rules;
    bool agent_paused;
    std::vector<std::string> changes;
    std::optional<Held> held;
    const char* tray;
  };
  Rules by_hand;
  by_hand.paused_by_hand = true;
  Rules hours;
  hours.only_hours = true;  // 22:00 to 07:00; the probes say 12:00
  Rules idle;
  idle.only_idle = true;
  const Case cases[] = {
      {"held and running", by_hand, false, {"pause"}, Held::by_hand, "Paused"},
      {"held and paused", by_hand, true, {}, Held::by_hand, "Paused"},
      {"free and paused", Rules{}, true, {"resume"}, std::nullopt, "Connected"},
      {"free and running", Rules{}, false, {}, std::nullopt, "Connected"},
      {"outside the hours", hours, false, {"pause"}, Held::outside_hours, "Waiting: outside the hours you set"},
      {"in use", idle, false, {"pause"}, Held::in_use, "Waiting: this computer is in use"},
  };
  for (const auto& c : cases) {
    FakeControl control(c.agent_paused);
    auto agent = answering(control);
    store(c.rules);
    ComputerSummary summary = agent_tick(*agent, settings, &tray.line, fixed(720, Power::mains, 10));
    EXPECT_EQ(control.changes(), c.changes) << c.what;
    EXPECT_EQ(summary.held, c.held) << c.what;
    ASSERT_TRUE(summary.agent.status) << c.what;
    EXPECT_EQ(summary.agent.status->paused, c.held.has_value()) << c.what;
    EXPECT_EQ(tray.last(), c.tray) << c.what;
    ASSERT_TRUE(summary.drune) << c.what;
    EXPECT_EQ(summary.drune->id, "d-1");
    EXPECT_FALSE(agent->child) << c.what;
  }
}

// While the program is leaving (an update being installed, uninstall) no tick, whichever path runs
// it (the status loop, the page's commands), pauses or resumes the agent.
TEST_F(TickTest, LeavingNeitherPausesNorResumes) {
  Rules by_hand;
  by_hand.paused_by_hand = true;
  const std::pair<Rules, bool> cases[] = {{by_hand, false}, {Rules{}, true}};
  for (const auto& [rules, agent_paused] : cases) {
    FakeControl control(agent_paused);
    auto agent = answering(control);
    agent->leaving = [] { return true; };
    store(rules);
    ComputerSummary summary = agent_tick(*agent, settings, &tray.line, fixed(720));
    EXPECT_TRUE(control.changes().empty()) << agent_paused;
    ASSERT_TRUE(summary.agent.status);
    EXPECT_EQ(summary.agent.status->paused, agent_paused);
  }
}

TEST_F(TickTest, MeasuresOnlyWhatTheRulesNeedAndNormalisesWithoutWriting) {
  FakeControl control;
  auto agent = answering(control);
  Rules odd;
  odd.idle_minutes = 1000;
  odd.from_minute = 1500;
  store(odd);
  const std::string before = s.read(settings.path);
  int asked = 0;
  Probes counting{[&] { ++asked; return std::optional<uint64_t>(0); }, [&] { ++asked; return Power::mains; },
                  [] { return 0u; }};
  ComputerSummary summary = agent_tick(*agent, settings, nullptr, counting);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(summary.rules.idle_minutes, 240u);
  EXPECT_EQ(summary.rules.from_minute, 60);
  EXPECT_EQ(s.read(settings.path), before);
}

TEST_F(TickTest, AFailedChangeKeepsTheStatusItRead) {
  FakeControl control(true);
  control.refuse_changes();
  auto agent = answering(control);
  store(Rules{});
  ComputerSummary summary = agent_tick(*agent, settings, &tray.line, fixed(0));
  EXPECT_EQ(control.changes(), std::vector<std::string>{"resume"});
  ASSERT_TRUE(summary.agent.status);
  EXPECT_TRUE(summary.agent.status->paused);
  EXPECT_EQ(tray.last(), "Paused");
  // The next run tries again.
  (void)agent_tick(*agent, settings, &tray.line, fixed(0));
  EXPECT_EQ(control.changes().size(), 2u);
}

TEST_F(TickTest, WithoutAnAnswerNothingIsSent) {
  FakeControl control;
  s.write_control(control.address());
  fs::remove(s.folder / "agent.json");
  auto agent = s.agent(s.script("corvella-agent", "exit 1"));
  Rules by_hand;
  by_hand.paused_by_hand = true;
  store(by_hand);
  ComputerSummary summary = agent_tick(*agent, settings, &tray.line, fixed(0));
  EXPECT_EQ(control.requests(), 0u);
  EXPECT_EQ(summary.held, Held::by_hand);
  EXPECT_FALSE(summary.agent.status);
  EXPECT_EQ(tray.last(), "This computer is not in a drune yet");

  // Enrolled but not answering (the agent was just started): "Starting…".
  s.enroll();
  fs::remove(s.folder / "control.json");
  summary = agent_tick(*agent, settings, &tray.line, fixed(0));
  EXPECT_FALSE(summary.agent.status);
  EXPECT_FALSE(summary.agent.trouble);
  EXPECT_EQ(tray.last(), "Starting\u2026");
}

TEST(StatusText, Table) {
  records::Status running{"v", "d", "n", "s", true, false, true, {}};
  records::Status offline = running;
  offline.connected = false;
  records::Status paused = running;
  paused.paused = true;
  struct Case {
    records::AgentCheck check;
    std::optional<Held> held;
    const char* text;
  };
  const Case cases[] = {
      {{false, false, std::nullopt, "The agent program is missing from this installation."}, std::nullopt,
       "Trouble: open Corvella to see why"},
      {{true, true, running, "odd"}, std::nullopt, "Trouble: open Corvella to see why"},
      {{true, true, std::nullopt, std::nullopt}, Held::by_hand, "Starting\u2026"},
      {{true, false, std::nullopt, std::nullopt}, Held::by_hand, "This computer is not in a drune yet"},
      {{true, true, paused, std::nullopt}, std::nullopt, "Paused"},
      {{true, true, paused, std::nullopt}, Held::by_hand, "Paused"},
      {{true, true, paused, std::nullopt}, Held::on_battery, "Waiting: on battery"},
      {{true, true, paused, std::nullopt}, Held::power_unknown, "Waiting: a rule cannot be checked"},
      {{true, true, paused, std::nullopt}, Held::idle_unknown, "Waiting: a rule cannot be checked"},
      {{true, true, running, std::nullopt}, Held::in_use, "Connected"},
      {{true, true, offline, std::nullopt}, std::nullopt, "Connecting\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.check, c.held), c.text);
}

TEST_F(TickTest, TroubleGoesToTheReporterButAMissingProgramDoesNot) {
  std::mutex mu;
  std::vector<std::string> reports;
  std::promise<void> first;
  set_trouble_reporter([&](std::string_view level, std::string_view place, std::string_view message) {
    std::lock_guard lock(mu);
    reports.push_back(std::string(level) + "|" + std::string(place) + "|" + std::string(message));
    if (reports.size() == 1) first.set_value();
  });
  store(Rules{});

  auto missing = s.agent(s.root / "bin" / "nowhere");
  ComputerSummary summary = agent_tick(*missing, settings, &tray.line, fixed(0));
  EXPECT_EQ(summary.agent.trouble, "The agent program is missing from this installation.");
  EXPECT_EQ(tray.last(), "Trouble: open Corvella to see why");

  auto stuck = s.agent(s.script("corvella-agent", "exit 0", fs::perms::owner_read));
  summary = agent_tick(*stuck, settings, &tray.line, fixed(0));
  EXPECT_EQ(summary.agent.trouble, "The agent could not be started: Permission denied");
  ASSERT_EQ(first.get_future().wait_for(20s), std::future_status::ready);
  set_trouble_reporter(nullptr);
  std::lock_guard lock(mu);
  EXPECT_EQ(reports, std::vector<std::string>{"error|agent|the agent keeps stopping, or could not be started"});
}

}  // namespace
}  // namespace corvella_desktop::rules
