#include "desktop/src/report/about.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/src/records/records.h"
#include "desktop/src/rules/settings.h"
#include "desktop/src/session/names.h"

namespace corvella_desktop::report {
namespace {

namespace fs = std::filesystem;

class CrashReportSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvella-about-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    settings_ = dir_ / "app" / "settings.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, settings_;
};

TEST_F(CrashReportSwitchTest, SwitchingOffWithoutAnAddressIsSavedAndShownByAbout) {
  auto before = about_summary(settings_, nullptr, std::unexpected(std::string("no autostart folder")), false);
  EXPECT_TRUE(before.crash_reports);  // no settings.json yet
  EXPECT_FALSE(before.start_at_login);

  EXPECT_EQ(set_crash_reports(settings_, nullptr, false), false);
  EXPECT_TRUE(rules::load_settings(settings_).no_crash_reports);
  auto after = about_summary(settings_, nullptr, true, true);
  EXPECT_FALSE(after.crash_reports);
  EXPECT_FALSE(after.report_address);
  EXPECT_TRUE(after.start_at_login);
  EXPECT_TRUE(after.can_update);
  EXPECT_EQ(after.version, "0.2.0");
  EXPECT_EQ(after.system, "linux");
  EXPECT_EQ(after.processor, "x86_64");
  EXPECT_EQ(after.computer_name, session::agent_machine_name(session::read_computer_name()));
  EXPECT_EQ(records::write(after).rfind("{\"version\":\"0.2.0\",\"system\":\"linux\",\"processor\":\"x86_64\",", 0), 0u);
}

TEST_F(CrashReportSwitchTest, TheReporterFollowsOnlyASavedSwitch) {
  Reporter reporter(Address{"https://r.example.com/api/1/envelope/", "k"}, true, {}, [](Outgoing) {});
  EXPECT_EQ(set_crash_reports(settings_, &reporter, false), false);
  EXPECT_FALSE(reporter.enabled());
  EXPECT_TRUE(about_summary(settings_, &reporter, false, false).report_address);

  // settings.json cannot be written where its folder would be a file.
  fs::create_directories(dir_);
  std::ofstream(dir_ / "blocked") << "a file";
  auto failed = set_crash_reports(dir_ / "blocked" / "settings.json", &reporter, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), records::command_error("settings"));
  EXPECT_FALSE(reporter.enabled());
}

TEST_F(CrashReportSwitchTest, AnUnreadableFileIsReplacedByTheDefaultsWithTheSwitch) {
  fs::create_directories(settings_.parent_path());
  std::ofstream(settings_) << R"({"drune": {"id": "d1", "name": "Home"}, "rules": 7})";
  EXPECT_EQ(set_crash_reports(settings_, nullptr, true), true);
  rules::Settings saved = rules::load_settings(settings_);
  EXPECT_FALSE(saved.drune.has_value());
  EXPECT_FALSE(saved.no_crash_reports);
  EXPECT_EQ(rules::settings_text(saved), rules::settings_text(rules::Settings{}));
}

TEST_F(CrashReportSwitchTest, TheSetupStepKeepsTheReporterWithTheSavedSwitch) {
  ASSERT_TRUE(rules::save_settings(settings_, rules::Settings{.no_crash_reports = true}));
  ::setenv("CORVELLA_SENTRY_DSN", "https://key@r.example.com/9", 1);
  lib::ManagedState state;
  start_reporter(state, settings_);
  ::unsetenv("CORVELLA_SENTRY_DSN");
  auto reporter = state.get<Reporter>();
  ASSERT_NE(reporter, nullptr);
  EXPECT_FALSE(reporter->enabled());
  EXPECT_EQ(process_reporter(), reporter);
  lib::set_panic_hook(nullptr);
  set_process_reporter(nullptr);

  lib::ManagedState none;
  start_reporter(none, settings_);
  EXPECT_EQ(none.get<Reporter>(), nullptr);
  EXPECT_EQ(process_reporter(), nullptr);
}

}  // namespace
}  // namespace corvella_desktop::report
