#include "desktop/main/bodies.h"

#include "desktop/src/account/account.h"
#include "desktop/src/agent/agent.h"
#include "desktop/src/agent/control.h"
#include "desktop/src/fleet/bodies.h"
#include "desktop/src/models/bodies.h"
#include "desktop/src/pairing/bodies.h"
#include "desktop/src/public/bodies.h"
#include "desktop/src/rules/computer.h"
#include "desktop/src/rules/settings.h"
#include "desktop/src/rules/supervision.h"
#include "desktop/src/specs/specs.h"

namespace corvella_desktop {

using nlohmann::json;
using lib::Call;
using lib::Outcome;

std::expected<bool, std::string> apply_start_at_login(lib::Shell& shell, bool on) {
  auto autostart = shell.autostart();
  if (!autostart) return std::unexpected(autostart.error());
  auto changed = on ? autostart->enable() : autostart->disable();
  if (!changed) return std::unexpected(changed.error());
  return autostart->is_enabled();
}

std::expected<void, std::string> start_session(lib::Shell& shell) {
  auto session = account::make_session();
  if (!session) return std::unexpected(session.error());
  shell.state().manage(*session);
  manage_pending_update(shell);
  return {};
}

// Models, questions and public drunes. The Agent and the SettingsFile are made by the setup step,
// after the bodies are plugged in: they are looked up when a command runs.
void register_model_and_public_bodies(lib::Shell& shell, lib::Dispatcher& d) {
  auto session = shell.state().get<session::Session>();
  if (!session) return;
  auto agent_status = [&shell]() -> std::optional<records::Status> {
    auto agent = shell.state().get<agent::Agent>();
    if (!agent) return std::nullopt;
    return agent::agent_control_call(*agent, "GET", agent::status_path);
  };
  auto saved_drune = [&shell]() -> session::Result<records::Drune> {
    auto settings = shell.state().get<rules::SettingsFile>();
    if (!settings) return std::unexpected(records::command_error("no_drune"));
    return rules::saved_drune(settings->path);
  };
  models::register_model_bodies(d, session, shell.state().get<Asking>(), saved_drune, agent_status);
  public_drunes::register_public_bodies(d, session, agent_status);
}

void register_bodies(lib::Shell& shell, lib::Dispatcher& d) {
  // Account, free chat and wallet.
  if (auto session = shell.state().get<session::Session>()) account::register_account_bodies(d, session);
  // Account deletion, pairing, uninstall and the hardware screen.
  if (auto session = shell.state().get<session::Session>()) {
    account::register_delete_account_body(d, session, shell.state());
    pairing::register_pairing_bodies(d, shell.state(), session, [&shell] { return shell.autostart(); });
    specs::register_specs_bodies(d, shell.state(), session);
  }

  // This computer: its view, pausing by hand and the owner's rules.
  rules::register_computer_bodies(d, shell.state());

  // Drunes, devices and enrollment codes.
  fleet::register_fleet_bodies(d, shell.state());

  // about, set_crash_reports, update_check, update_install.
  register_shell_bodies(shell, d);

  // Answered at once on the GUI thread.
  d.register_body("quit", [&shell](Call&) -> Outcome {
    shell.exit(0);
    return json(nullptr);
  });
  d.register_body("stop_asking", [&shell](Call&) -> Outcome {
    if (auto asking = shell.state().get<Asking>()) asking->wake_all();
    return json(nullptr);
  });
  d.register_body("set_start_at_login", [&shell](Call& call) -> Outcome {
    auto state = apply_start_at_login(shell, call.boolean("on"));
    if (!state) return std::unexpected(json(state.error()));
    return json(*state);
  });

  register_model_and_public_bodies(shell, d);
}

// The setup step's part before the tray.
std::expected<void, std::string> setup_app(lib::Shell& shell) {
  // The agent supervisor and the settings file.
  if (auto done = rules::setup_supervision(shell.state(), lib::own_program_path()); !done) return done;
  // The crash reporter (it reads the settings file).
  start_crash_reporter(shell);
  return {};
}

// The setup step's part after the tray: the background loops.
std::expected<void, std::string> start_loops(lib::Shell& shell) {
  rules::start_status_loop(shell.state(), shell.tasks());
  // When updates are configured: the update check 30 s after start, then every 24 hours.
  start_update_loop(shell);
  return {};
}

void exit_app(lib::Shell& shell) { rules::stop_supervision(shell.state()); }

lib::ShellHooks program_hooks() {
  lib::ShellHooks hooks;
  hooks.start = start_session;
  hooks.register_bodies = register_bodies;
  hooks.setup = setup_app;
  hooks.loops = start_loops;
  hooks.exit = exit_app;
  return hooks;
}

}  // namespace corvella_desktop
