#include "desktop/src/pairing/uninstall.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "desktop/src/agent/control.h"
#include "desktop/src/agent/subcommands.h"
#include "desktop/src/api/drunes.h"
#include "desktop/src/pairing/folders.h"
#include "desktop/src/records/cursor.h"
#include "desktop/src/rules/settings.h"
#include "desktop/src/session/account.h"

namespace corvella_desktop::pairing {
namespace {

using records::command_error;

constexpr const char* models_label = "The downloaded model files";
constexpr const char* agent_label = "This computer's identity and the agent's settings";
constexpr const char* app_label = "The app's settings, logs and saved data";

std::string text_of(const fs::path& path) { return records::repair_utf8(path.native()); }

// Takes this computer off the account: the running agent names it.
Result<std::monostate> remove_from_account(session::Session& session, agent::Agent& agent) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto status = agent::agent_control_call(agent, "GET", agent::status_path);
  if (!status) return std::unexpected(command_error("agent_silent"));
  auto removed = api::remove_device(session.client(), session.api_base(), token->text(), status->device_id);
  if (!removed) return std::unexpected(removed.error());
  return std::monostate{};
}

}  // namespace

Result<records::ComputerSummary> unpair(agent::Agent& agent, const rules::SettingsFile& settings,
                                        const StatusLine* line, const rules::Probes& probes) {
  if (!agent::forget_agent(agent)) return std::unexpected(command_error("forget_failed"));
  if (!rules::forget_saved_drune(settings.path)) return std::unexpected(command_error("settings"));
  return rules::agent_tick(agent, settings, line, probes);
}

Result<records::UninstallReport> uninstall(session::Session& session, agent::Agent& agent, Leaving& leaving,
                                           const std::expected<lib::Autostart, std::string>& autostart,
                                           const records::Choices& choices, std::string_view identifier) {
  if (choices.remove_from_account && agent::is_enrolled(agent.folder)) {
    auto removed = remove_from_account(session, agent);
    if (!removed) return std::unexpected(removed.error());
  }
  // From here on nothing may start the agent again.
  leaving.set(true);

  records::UninstallReport report;
  const bool enrolled = agent::is_enrolled(agent.folder);
  if (choices.remove_from_account && enrolled) report.removed.push_back("This computer, from your account");

  if (enrolled) {
    if (auto forgotten = agent::forget_agent(agent); !forgotten)
      report.failed.push_back("The agent could not forget this computer's identity (" + forgotten.error() + ")");
  } else {
    agent::stop_agent(agent);
  }

  if (autostart) {
    if (auto on = autostart->is_enabled(); on && *on) {
      if (auto off = autostart->disable(); off)
        report.removed.push_back("Start at login");
      else
        report.failed.push_back("Start at login could not be turned off (" + off.error() + ")");
    }
  }

  if (session::end_session(session))
    report.removed.push_back("The sign-in kept on this computer");
  else
    report.failed.push_back("The sign-in could not be taken out of this computer's credential store");

  auto folders = own_folders(identifier);
  if (!folders) return std::unexpected(command_error("settings"));
  folders->agent = agent.folder;

  std::error_code ec;
  const bool models_there = fs::is_directory(folders->models, ec);
  if (choices.delete_models) {
    if (models_there) remove_own_folder(folders->bases, identifier, models_label, folders->models, std::nullopt, report);
    remove_own_folder(folders->bases, identifier, agent_label, folders->agent, std::nullopt, report);
  } else {
    remove_own_folder(folders->bases, identifier, agent_label, folders->agent, folders->models, report);
    if (models_there) report.kept.push_back("The downloaded model files, in " + text_of(folders->models));
  }

  std::vector<fs::path> handled;
  for (const auto& folder : folders->app) {
    bool seen = false;
    for (const auto& before : handled)
      if (before.native() == folder.native() || components(before) == components(folder)) seen = true;
    if (seen) continue;
    handled.push_back(folder);
    remove_own_folder(folders->bases, identifier, app_label, folder, std::nullopt, report);
  }

  if (auto file = appimage_file(std::getenv("APPIMAGE"))) {
    if (unlink(file->c_str()) == 0) {
      report.removed.push_back("The Corvella app");
      report.app = "removed";
    } else {
      int error = errno;
      report.app = "left";
      report.app_note = text_of(*file) + " could not be deleted (" + std::strerror(error) + "). Delete it yourself.";
    }
  } else {
    report.app = "left";
    report.app_note = "The app was installed as a package. Remove it with your system's package tool.";
  }
  return report;
}

}  // namespace corvella_desktop::pairing
