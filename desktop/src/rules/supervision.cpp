#include "desktop/src/rules/supervision.h"

#include "desktop/src/agent/agent.h"
#include "desktop/src/agent/folders.h"
#include "desktop/src/rules/settings.h"
#include "desktop/src/rules/tick.h"

namespace corvella_desktop::rules {

std::expected<void, std::string> setup_supervision(lib::ManagedState& state, const std::filesystem::path& own_program) {
  auto config = agent::config_home();
  if (!config) return std::unexpected(std::string("the configuration folder cannot be found"));
  std::optional<std::filesystem::path> resources;
  if (!own_program.empty() && own_program.has_parent_path()) resources = own_program.parent_path();
  auto data = agent::data_home();
  if (!data) return std::unexpected(std::string("the data folder cannot be found"));
  auto environment = agent::agent_environment(*config, *data, resources);
  auto program = agent::agent_program(own_program);
  auto client = agent::ControlClient::build();
  if (!client) return std::unexpected(std::string("http client"));
  auto supervisor = std::make_shared<agent::Agent>(program, *config / "corvella", std::move(environment), *client);
  if (auto leaving = state.get<Leaving>()) supervisor->leaving = [leaving] { return leaving->get(); };
  state.manage(std::move(supervisor));
  state.manage(std::make_shared<SettingsFile>(SettingsFile{settings_path(*data)}));
  return {};
}

bool LoopPause::wait(std::chrono::milliseconds period) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, period, [this] { return ended_; });
}

void LoopPause::end() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

void start_status_loop(lib::ManagedState& state, lib::TaskPool& tasks, std::chrono::milliseconds period) {
  state.manage(std::make_shared<LoopPause>());
  auto pause = state.get<LoopPause>();
  tasks.spawn([&state, pause, period] {
    do {
      auto leaving = state.get<Leaving>();
      if (leaving && leaving->get()) continue;
      auto supervisor = state.get<agent::Agent>();
      auto settings = state.get<SettingsFile>();
      if (!supervisor || !settings) continue;
      auto line = state.get<StatusLine>();
      try {
        (void)agent_tick(*supervisor, *settings, line.get());
      } catch (...) {
        // A failed tick is dropped; the next pass tries again.
      }
    } while (pause->wait(period));
  });
}

void stop_supervision(lib::ManagedState& state) {
  if (auto pause = state.get<LoopPause>()) pause->end();
  if (auto supervisor = state.get<agent::Agent>()) agent::stop_agent_for_good(*supervisor);
}

}  // namespace corvella_desktop::rules
