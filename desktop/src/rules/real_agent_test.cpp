// The supervisor with the real agent program against the service double: enroll, start and find
// it answering, pause it by hand through the tick, stop it in order, forget the identity.
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

#include "desktop/src/agent/subcommands.h"
#include "desktop/src/rules/computer.h"
#include "desktop/src/rules/test_support.h"
#include "testing/double/device_socket.h"
#include "testing/double/enrollment.h"

namespace corvella_desktop::rules {
namespace {

using namespace std::chrono_literals;
using agent::testing::Scratch;
using testing::fixed;
using testing::Line;
namespace fs = std::filesystem;

TEST(RealAgent, EnrolledStartedPausedStoppedForgotten) {
  Scratch s;
  corvella_testing::ServiceDouble service;
  corvella_testing::EnrollmentDouble enrollment(service);
  const std::string device = "5a0c3a1e-0000-4000-8000-00000000beef";
  const std::string token = "cvd_desktop_supervision_token_1";
  enrollment.issue("CV-TEST-0000-0001", {device, token, ""});
  corvella_testing::DeviceSocket socket(service, device, token);

  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  std::optional<std::string> saved = old_config ? std::optional<std::string>(old_config) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", (s.root / "config").c_str(), 1);
  struct Restore {
    std::optional<std::string> value;
    ~Restore() {
      if (value) ::setenv("XDG_CONFIG_HOME", value->c_str(), 1);
      else ::unsetenv("XDG_CONFIG_HOME");
    }
  } restore{saved};

  auto client = agent::ControlClient::build();
  ASSERT_TRUE(client);
  auto supervisor = std::make_shared<agent::Agent>(
      CORVELLA_AGENT_BIN, s.folder,
      agent::agent_environment(s.root / "config", s.root / "data", std::nullopt), *client);

  // A wrong code: the agent's reason comes back with the code masked.
  auto refused = agent::enroll_agent(*supervisor, service.base_url(), "CV-BAD-CODE", "box");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("CV-BAD-CODE"), std::string::npos) << refused.error();
  EXPECT_TRUE(refused.error().starts_with("corvella-agent: ")) << refused.error();

  ASSERT_TRUE(agent::enroll_agent(*supervisor, service.base_url(), "CV-TEST-0000-0001", "box"));
  ASSERT_TRUE(agent::is_enrolled(s.folder));

  // Checks start the agent and, soon after, find it answering through control.json.
  std::optional<records::Status> status;
  for (int i = 0; i < 200 && !status; ++i) {
    auto check = agent::ensure_agent_running(*supervisor);
    ASSERT_FALSE(check.trouble) << *check.trouble << "\n" << s.read(s.folder / "agent.log");
    status = check.status;
    if (!status) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(status) << s.read(s.folder / "agent.log");
  EXPECT_EQ(status->device_id, device);
  EXPECT_EQ(supervisor->starts.size(), 1u);

  // Paused by hand: the tick pauses the agent and reads back its confirmation.
  SettingsFile settings{s.root / "data" / "settings.json"};
  Line tray;
  ComputerContext context{*supervisor, settings, &tray.line, fixed(0)};
  auto paused = set_paused(context, true);
  ASSERT_TRUE(paused);
  ASSERT_TRUE(paused->agent.status);
  EXPECT_TRUE(paused->agent.status->paused);
  EXPECT_EQ(tray.last(), "Paused");
  auto resumed = set_paused(context, false);
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(resumed->agent.status->paused);

  // Stopped in order: the agent removes its own control.json.
  agent::stop_agent(*supervisor);
  EXPECT_FALSE(supervisor->child);
  EXPECT_FALSE(fs::exists(s.folder / "control.json"));

  ASSERT_TRUE(agent::forget_agent(*supervisor));
  EXPECT_FALSE(agent::is_enrolled(s.folder));
  ASSERT_TRUE(agent::forget_agent(*supervisor));
}

}  // namespace
}  // namespace corvella_desktop::rules
