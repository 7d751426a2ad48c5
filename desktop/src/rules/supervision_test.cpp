#include "desktop/src/rules/supervision.h"

#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>

#include "desktop/src/agent/agent.h"
#include "desktop/src/rules/settings.h"
#include "desktop/src/rules/test_support.h"

namespace corvella_desktop::rules {
namespace {

using namespace std::chrono_literals;
using agent::testing::Scratch;
namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back.
class Environment {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SetupSupervision, FoldersOfTheAgentAndTheSettingsFile) {
  Scratch s;
  const std::string home = (s.root / "home").string();
  struct Case {
    const char* config;
    const char* data;
    fs::path agent_folder;
    fs::path settings;
  };
  const Case cases[] = {
      {nullptr, nullptr, s.root / "home/.config/corvella", s.root / "home/.local/share/app.corvella.desktop/settings.json"},
      {"relative/config", "", s.root / "home/.config/corvella", s.root / "home/.local/share/app.corvella.desktop/settings.json"},
      {"/xdg/config", "/xdg/data", "/xdg/config/corvella", "/xdg/data/app.corvella.desktop/settings.json"},
  };
  for (const auto& c : cases) {
    Environment env;
    env.set("HOME", home.c_str());
    env.set("XDG_CONFIG_HOME", c.config);
    env.set("XDG_DATA_HOME", c.data);
    env.set("CORVELLA_AGENT", nullptr);
    env.set("CORVELLA_MODEL_RUNTIME", nullptr);
    lib::ManagedState state;
    ASSERT_TRUE(setup_supervision(state, "/opt/corvella/corvella-desktop"));
    auto supervisor = state.get<agent::Agent>();
    ASSERT_TRUE(supervisor);
    EXPECT_EQ(supervisor->program, fs::path("/opt/corvella/corvella-agent"));
    EXPECT_EQ(supervisor->folder, c.agent_folder);
    ASSERT_EQ(supervisor->environment.size(), 2u);
    EXPECT_EQ(supervisor->environment[1].second, (c.agent_folder / "models.json").string());
    EXPECT_TRUE(supervisor->starts.empty());
    EXPECT_FALSE(supervisor->child);
    auto settings = state.get<SettingsFile>();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->path, c.settings);
  }
}

TEST(StatusLoop, TicksAtOnceAndEndsWithTheProgram) {
  Scratch s;
  testing::Line tray;
  std::mutex mu;
  std::condition_variable seen;
  lib::ManagedState state;
  state.manage(s.agent(s.root / "bin" / "nowhere"));
  state.manage(std::make_shared<SettingsFile>(SettingsFile{s.root / "settings.json"}));
  state.manage(std::make_shared<Leaving>());
  state.manage(std::make_shared<StatusLine>([&](std::string text) {
    tray.line.set_text(text);
    seen.notify_all();
  }));
  {
    lib::TaskPool pool;
    start_status_loop(state, pool, 1h);
    std::unique_lock lock(mu);
    ASSERT_TRUE(seen.wait_for(lock, 30s, [&] { return !tray.last().empty(); }));
    EXPECT_EQ(tray.last(), "Trouble: open Corvella to see why");
    lock.unlock();
    stop_supervision(state);
    // The pool's end waits for the loop: it must have stopped waiting its hour.
  }
  EXPECT_EQ(tray.texts->size(), 1u);
}

TEST(StatusLoop, MakesNoTickWhileLeaving) {
  Scratch s;
  testing::Line tray;
  lib::ManagedState state;
  state.manage(s.agent(s.root / "bin" / "nowhere"));
  state.manage(std::make_shared<SettingsFile>(SettingsFile{s.root / "settings.json"}));
  auto leaving = std::make_shared<Leaving>();
  leaving->set(true);
  state.manage(leaving);
  state.manage(std::make_shared<StatusLine>(tray.line));
  {
    lib::TaskPool pool;
    start_status_loop(state, pool, 1h);
    stop_supervision(state);
  }
  // The loop's one pass saw Leaving set and made no tick before it ended.
  EXPECT_TRUE(tray.texts->empty());
}

TEST(ExitPath, StopsTheAgentAndNothingStartsItAgain) {
  Scratch s;
  s.enroll();
  // An agent that never answers: every check that finds no live child would start one.
  auto supervisor = s.agent(s.script("corvella-agent", "exec sleep 1000"));
  lib::ManagedState state;
  state.manage(supervisor);
  ASSERT_FALSE(agent::ensure_agent_running(*supervisor).trouble);
  ASSERT_TRUE(supervisor->child);
  pid_t first = supervisor->child->pid();

  stop_supervision(state);
  EXPECT_FALSE(supervisor->child);
  EXPECT_NE(::kill(first, 0), 0);
  // A tick or a command that was still running when the program ended checks once more.
  auto late = agent::ensure_agent_running(*supervisor);
  EXPECT_FALSE(late.status);
  EXPECT_FALSE(late.trouble);
  EXPECT_FALSE(supervisor->child);
  EXPECT_EQ(supervisor->starts.size(), 1u);
}

}  // namespace
}  // namespace corvella_desktop::rules
