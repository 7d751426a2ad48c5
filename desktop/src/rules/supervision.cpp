#include "desktop/src/rules/supervision.h"

#include "desktop/src/agent/agent.h"
#include "desktop/src/agent/folders.h"
#include "desktop/src/rules/settings.h"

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
  state.manage(std::make_shared<agent::Agent>(program, *config / "corvella", std::move(environment), *client));
  state.manage(std::make_shared<SettingsFile>(SettingsFile{settings_path(*data)}));
  return {};
}

void stop_supervision(lib::ManagedState& state) {
  if (auto supervisor = state.get<agent::Agent>()) agent::stop_agent(*supervisor);
}

}  // namespace corvella_desktop::rules
