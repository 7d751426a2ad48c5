// Where the command bodies are plugged into the dispatcher: one register_body line per command as
// its module lands. Commands without a line here are refused with "Command {} is not available yet".
#pragma once

#include <expected>
#include <string>

#include "desktop/src/lib/dispatcher.h"
#include "desktop/src/lib/shell.h"

namespace corvella_desktop {

void register_bodies(lib::Shell& shell, lib::Dispatcher& dispatcher);

// The shell's hooks of both programs (corvella-desktop and its test build): the start step, the
// command bodies, and the seams that later parts fill: `setup` (agent supervisor, settings file,
// crash reporter; before the tray), `loops` (status and update loops; after the tray) and `exit`
// (stop the agent).
[[nodiscard]] lib::ShellHooks program_hooks();

// The setup step before the tray (agent supervisor, settings file, crash reporter), the loops
// after it, and the exit path (stop the agent).
[[nodiscard]] std::expected<void, std::string> setup_app(lib::Shell& shell);
[[nodiscard]] std::expected<void, std::string> start_loops(lib::Shell& shell);
void exit_app(lib::Shell& shell);

// The shell's own parts (shell_commands.cpp): the pending update of start-up, the bodies of about,
// set_crash_reports, update_check and update_install, the setup step's crash reporter and the
// background update check.
void manage_pending_update(lib::Shell& shell);
void register_shell_bodies(lib::Shell& shell, lib::Dispatcher& dispatcher);
void start_crash_reporter(lib::Shell& shell);
void start_update_loop(lib::Shell& shell);

// The start step: the service client and the Session, kept as managed state.
[[nodiscard]] std::expected<void, std::string> start_session(lib::Shell& shell);

// The body of set_start_at_login: switch the autostart entry, then read its state back. A failure
// of either step is the facility's text.
[[nodiscard]] std::expected<bool, std::string> apply_start_at_login(lib::Shell& shell, bool on);

}  // namespace corvella_desktop
