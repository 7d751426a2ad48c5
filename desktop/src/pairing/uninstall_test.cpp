// Unpair and uninstall on a scratch home with a stand-in agent and a stand-in control API: the
// steps, their report and the order in which failures stop them.
#include "desktop/src/pairing/uninstall.h"

#include <gtest/gtest.h>

#include "desktop/src/pairing/read_only_folder.h"
#include "desktop/src/pairing/test_fixture.h"
#include "desktop/src/rules/settings.h"

namespace corvella_desktop::pairing {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

constexpr const char* account_entry = "This computer, from your account";
constexpr const char* signin_entry = "The sign-in kept on this computer";
constexpr const char* models_label = "The downloaded model files";
constexpr const char* agent_label = "This computer's identity and the agent's settings";
constexpr const char* app_label = "The app's settings, logs and saved data";
constexpr const char* package_note = "The app was installed as a package. Remove it with your system's package tool.";

struct Uninstalling : Fixture {
  Leaving leaving;
  std::expected<lib::Autostart, std::string> autostart =
      lib::Autostart((home.config / "autostart").string(), "Corvella", "/opt/corvella/corvella-desktop");

  Uninstalling() {
    standin_agent();
    account.add_device("dev-1");
    home.file(home.data / "corvella/models/m.gguf");
    home.file(home.agent_folder / "agent.log");
    home.file(home.settings, "{}");
    home.file(home.cache / identifier / "c");
    home.file(home.data / identifier / "logs/desktop.log");
  }
  session::Result<records::UninstallReport> run(bool delete_models, bool remove_from_account) {
    return uninstall(session, *agent, leaving, autostart, records::Choices{delete_models, remove_from_account}, identifier);
  }
};

TEST(Uninstall, EverythingAsked) {
  Uninstalling u;
  u.home.enroll();
  u.answer_status();
  ASSERT_TRUE(u.autostart->enable());
  fs::path app = u.home.file(u.home.root / "apps/Corvella-x86_64.AppImage");
  EnvGuard appimage("APPIMAGE", app.string());

  auto report = u.run(true, true);
  ASSERT_TRUE(report) << records::write(report.error());
  EXPECT_EQ(records::write(*report),
            records::write(records::UninstallReport{
                {account_entry, "Start at login", signin_entry, models_label, agent_label, app_label, "The Corvella app"},
                {}, {}, "removed", std::nullopt}));
  EXPECT_EQ(u.log(), (Strings{"DELETE /api/v1/devices/dev-1", "DELETE /api/v1/sessions/current"}));
  EXPECT_TRUE(u.account.devices().empty());
  EXPECT_TRUE(u.leaving.get());
  EXPECT_FALSE(u.store->token);
  EXPECT_FALSE(*u.autostart->is_enabled());
  for (const fs::path& gone : {u.home.agent_folder, u.home.data / "corvella/models", u.home.config / identifier,
                               u.home.data / identifier, u.home.cache / identifier, app})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_TRUE(fs::is_directory(u.home.data / "corvella"));
}

TEST(Uninstall, AccountStepFailuresChangeNothing) {
  struct Row {
    const char* what;
    bool signed_in = true;
    bool store_fails = false;
    bool agent_answers = true;
    std::string device_id = "dev-1";
    std::optional<HttpResponse> reply;
    std::string want;
  };
  const std::vector<Row> rows = {
      {.what = "signed out", .signed_in = false, .want = R"({"code":"unauthenticated","retry_ms":null,"status":401})"},
      {.what = "keyring fails", .store_fails = true, .want = R"({"code":"credential_store","retry_ms":null,"status":0})"},
      {.what = "agent silent", .agent_answers = false, .want = R"({"code":"agent_silent","retry_ms":null,"status":0})"},
      {.what = "device id unfit for a path", .device_id = "dev 1", .want = R"({"code":"bad_answer","retry_ms":null,"status":0})"},
      {.what = "removal refused", .reply = HttpResponse::json(403, R"({"error":"forbidden"})"),
       .want = R"({"code":"forbidden","retry_ms":null,"status":403})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Uninstalling u;
    u.home.enroll();
    if (row.agent_answers) u.answer_status();
    if (!row.signed_in) u.store->token.reset();
    u.store->fail_get = row.store_fails;
    u.device_id = row.device_id;
    if (row.reply) {
      HttpResponse reply = *row.reply;
      u.service.route("DELETE", "/api/v1/devices/dev-1", [reply](const HttpRequest&) { return reply; });
    }
    auto report = u.run(true, true);
    ASSERT_FALSE(report);
    EXPECT_EQ(records::write(report.error()), row.want);
    EXPECT_FALSE(u.leaving.get());
    EXPECT_TRUE(u.home.enrolled());
    EXPECT_TRUE(fs::exists(u.home.settings));
    EXPECT_TRUE(fs::exists(u.home.data / "corvella/models/m.gguf"));
    EXPECT_EQ(u.store->token.has_value(), row.signed_in);
  }
}

TEST(Uninstall, AccountStepOnlyWhenAskedAndEnrolled) {
  {
    // Not enrolled: no account step, even signed out.
    Uninstalling u;
    u.store->token.reset();
    auto report = u.run(true, true);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->removed, (Strings{signin_entry, models_label, agent_label, app_label}));
    EXPECT_TRUE(u.service.requests().empty());
    EXPECT_EQ(report->app, "left");
    EXPECT_EQ(report->app_note, package_note);
  }
  {
    // A device the service no longer knows counts as removed.
    Uninstalling u;
    u.home.enroll();
    u.answer_status();
    u.device_id = "dev-gone";
    auto report = u.run(false, true);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->removed.front(), account_entry);
    EXPECT_EQ(u.service.requests_to("/api/v1/devices/dev-gone").size(), 1u);
  }
  {
    // Not asked: the agent is not even asked who it is.
    Uninstalling u;
    u.home.enroll();
    u.answer_status();
    auto report = u.run(false, false);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->removed.front(), signin_entry);
    EXPECT_TRUE(u.control.requests().empty());
    EXPECT_EQ(u.account.devices(), std::set<std::string>{"dev-1"});
  }
}

TEST(Uninstall, KeepsTheModelsWhenAsked) {
  {
    Uninstalling u;
    auto report = u.run(false, false);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->kept, Strings{"The downloaded model files, in " + (u.home.data / "corvella/models").string()});
    EXPECT_TRUE(fs::exists(u.home.data / "corvella/models/m.gguf"));
    EXPECT_FALSE(fs::exists(u.home.agent_folder));
  }
  {
    Uninstalling u;
    fs::remove_all(u.home.data / "corvella/models");
    auto report = u.run(false, false);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->kept.empty());
  }
  {
    // One folder for configuration and data: the models lie inside the agent folder and stay.
    Uninstalling u;
    EnvGuard data("XDG_DATA_HOME", u.home.config.string());
    u.home.file(u.home.config / "corvella/models/m.gguf");
    u.home.file(u.home.config / "corvella/models.json");
    auto report = u.run(false, false);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->removed, (Strings{signin_entry, agent_label, app_label}));
    EXPECT_TRUE(report->failed.empty());
    EXPECT_TRUE(fs::exists(u.home.config / "corvella/models/m.gguf"));
    EXPECT_FALSE(fs::exists(u.home.config / "corvella/models.json"));
    EXPECT_FALSE(fs::exists(u.home.agent_folder / "agent.log"));
  }
}

TEST(Uninstall, LaterFailuresGoIntoTheReport) {
  Uninstalling u;
  u.home.enroll();
  u.make_agent(u.home.script("corvella-agent",
                             "echo 'corvella-agent: could not remove the identity: busy' >&2\nexit 1"));
  fs::create_directories(u.home.config / "autostart/Corvella.desktop");  // cannot be unlinked
  u.store->fail_remove = true;
  fs::remove_all(u.home.data / "corvella/models");
  u.home.file(u.home.data / "corvella/models");  // a file where the models folder belongs: not kept, not removed
  u.answer_status();
  auto report = u.run(true, true);
  ASSERT_TRUE(report) << records::write(report.error());
  EXPECT_EQ(report->removed, (Strings{account_entry, agent_label, app_label}));
  EXPECT_EQ(report->failed,
            (Strings{"The agent could not forget this computer's identity (corvella-agent: could not remove the identity: busy)",
                     "Start at login could not be turned off (could not remove " +
                         (u.home.config / "autostart/Corvella.desktop").string() + ": Is a directory)",
                     "The sign-in could not be taken out of this computer's credential store"}));
  EXPECT_TRUE(fs::exists(u.home.data / "corvella/models"));
}

TEST(Uninstall, TwiceFindsNothingLeft) {
  Uninstalling u;
  u.home.enroll();
  ASSERT_TRUE(u.run(true, false));
  auto again = u.run(true, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(records::write(*again),
            records::write(records::UninstallReport{{signin_entry, agent_label, app_label}, {}, {}, "left", package_note}));
}

TEST(Uninstall, AppImageThatCannotBeDeleted) {
  Uninstalling u;
  fs::path app = u.home.file(u.home.root / "ro/Corvella.AppImage");
  EnvGuard appimage("APPIMAGE", app.string());
  std::optional<records::UninstallReport> report;
  std::string refusal;
  {
    ReadOnlyFolder ro(u.home.root / "ro");
    if (!ro.refusal) GTEST_SKIP() << "this process can make no folder read-only";
    refusal = *ro.refusal;
    auto done = u.run(true, false);
    ASSERT_TRUE(done);
    report = *done;
  }
  EXPECT_EQ(report->app, "left");
  EXPECT_EQ(report->app_note, app.string() + " could not be deleted (" + refusal + "). Delete it yourself.");
  EXPECT_TRUE(fs::exists(app));
}

rules::Probes quiet_evening() {
  return rules::Probes{[] { return std::optional<uint64_t>(0); }, [] { return rules::Power::mains; }, [] { return 1200u; }};
}

TEST(Unpair, ForgetsClearsTheDruneAndShowsTheComputer) {
  Fixture f;
  f.standin_agent();
  f.home.enroll();
  rules::Settings before;
  before.drune = records::Drune{"d-a", "Alpha"};
  before.rules.idle_minutes = 1000;  // kept as loaded
  ASSERT_TRUE(rules::save_settings(f.home.settings, before));
  std::vector<std::string> lines;
  StatusLine line([&](std::string text) { lines.push_back(std::move(text)); });
  auto view = unpair(*f.agent, rules::SettingsFile{f.home.settings}, &line, quiet_evening());
  ASSERT_TRUE(view) << records::write(view.error());
  EXPECT_EQ(records::write(view->agent), R"({"found":true,"enrolled":false,"status":null,"trouble":null})");
  EXPECT_FALSE(view->drune);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_FALSE(f.home.enrolled());
  auto after = rules::load_settings(f.home.settings);
  EXPECT_FALSE(after.drune);
  EXPECT_EQ(after.rules.idle_minutes, 1000u);
  {
    std::lock_guard lock(f.agent->child_mu);
    EXPECT_FALSE(f.agent->child);  // the tick started nothing
  }
  // Not enrolled: still fine.
  EXPECT_TRUE(unpair(*f.agent, rules::SettingsFile{f.home.settings}, nullptr, quiet_evening()));
}

TEST(Unpair, FailuresInOrder) {
  {
    Fixture f;
    f.make_agent(f.home.script("corvella-agent", "exit 1"));
    f.home.enroll();
    rules::Settings before;
    before.drune = records::Drune{"d-a", "Alpha"};
    ASSERT_TRUE(rules::save_settings(f.home.settings, before));
    EXPECT_EQ(show(unpair(*f.agent, rules::SettingsFile{f.home.settings}, nullptr, quiet_evening())),
              R"({"code":"forget_failed","retry_ms":null,"status":0})");
    EXPECT_TRUE(rules::load_settings(f.home.settings).drune);
  }
  {
    Fixture f;
    f.standin_agent();
    f.home.enroll();
    f.home.file(f.home.data / identifier, "in the way");
    EXPECT_EQ(show(unpair(*f.agent, rules::SettingsFile{f.home.settings}, nullptr, quiet_evening())),
              R"({"code":"settings","retry_ms":null,"status":0})");
    EXPECT_FALSE(f.home.enrolled());
  }
}

}  // namespace
}  // namespace corvella_desktop::pairing
