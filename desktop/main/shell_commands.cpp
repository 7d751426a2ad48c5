// The shell's own commands and seams: about and set_crash_reports (answered at once on the GUI
// thread), update_check and update_install (tasks), the crash reporter of the setup step, the
// pending update of start-up and the background update check.
#include <unistd.h>

#include <chrono>
#include <future>

#include "desktop/main/bodies.h"
#include "desktop/src/agent/agent.h"
#include "desktop/src/config/config.h"
#include "desktop/src/lib/panic.h"
#include "desktop/src/records/records.h"
#include "desktop/src/report/about.h"
#include "desktop/src/rules/settings.h"
#include "desktop/src/rules/supervision.h"
#include "desktop/src/rules/tick.h"
#include "desktop/src/update/update.h"

namespace corvella_desktop {

using lib::Call;
using lib::JsonText;
using lib::Outcome;
using nlohmann::json;

namespace {

Outcome error_answer(const records::CommandError& error) { return std::unexpected(JsonText::raw(records::write(error))); }

std::filesystem::path settings_of(lib::Shell& shell) {
  auto file = shell.state().get<rules::SettingsFile>();
  return file ? file->path : std::filesystem::path();
}

std::expected<std::optional<records::UpdateSummary>, records::CommandError> check_now(lib::Shell& shell) {
  auto pending = shell.state().get<update::Pending>();
  if (!pending) return std::unexpected(records::command_error("update_failed"));
  auto line = shell.state().get<UpdateLine>();
  auto key = config::updater_pubkey();
  return update::check_for_update(key, update::program_settings(key.value_or("")), *pending, line.get());
}

}  // namespace

void manage_pending_update(lib::Shell& shell) { shell.state().manage(std::make_shared<update::Pending>()); }

void register_shell_bodies(lib::Shell& shell, lib::Dispatcher& d) {
  d.register_body("about", [&shell](Call&) -> Outcome {
    auto reporter = shell.state().get<report::Reporter>();
    auto autostart = shell.autostart();
    std::expected<bool, std::string> at_login =
        autostart ? autostart->is_enabled() : std::expected<bool, std::string>(std::unexpected(autostart.error()));
    auto about = report::about_summary(settings_of(shell), reporter.get(), at_login, config::updater_pubkey().has_value());
    return JsonText::raw(records::write(about));
  });
  d.register_body("set_crash_reports", [&shell](Call& call) -> Outcome {
    auto path = settings_of(shell);
    if (path.empty()) return error_answer(records::command_error("settings"));
    auto reporter = shell.state().get<report::Reporter>();
    auto on = report::set_crash_reports(path, reporter.get(), call.boolean("on"));
    if (!on) return error_answer(on.error());
    return json(*on);
  });
  d.register_body("update_check", [&shell](Call&) -> Outcome {
    auto found = check_now(shell);
    if (!found) return error_answer(found.error());
    if (!*found) return JsonText::raw("null");
    return JsonText::raw(records::write(**found));
  });
  d.register_body("update_install", [&shell](Call& call) -> Outcome {
    auto pending = shell.state().get<update::Pending>();
    if (!pending) return error_answer(records::command_error("no_update"));
    lib::Channel& progress = call.channel("progress");
    update::InstallSteps steps;
    auto leaving = shell.state().get<Leaving>();
    steps.leaving = leaving.get();
    steps.stop_agent = [&shell] {
      if (auto agent = shell.state().get<agent::Agent>()) agent::stop_agent(*agent);
    };
    steps.run_blocking = [&shell](std::function<std::expected<void, update::Failure>()> task) {
      auto done = std::make_shared<std::promise<std::expected<void, update::Failure>>>();
      auto result = done->get_future();
      shell.tasks().spawn([done, task = std::move(task)] {
        try {
          done->set_value(task());
        } catch (...) {
          lib::raise_panic(lib::panic_of_current_exception());
          done->set_value(std::unexpected(update::Failure::failed));
        }
      });
      return result.get();  // a task that never ran breaks the promise: a failed install
    };
    steps.restart = [&shell] {
      shell.restart();
      // No answer reaches the page: the program ends and starts again.
      for (;;) ::pause();
    };
    auto installed = update::update_install(*pending, [&progress](const json& m) { progress.send(m); }, steps);
    if (!installed) return error_answer(installed.error());
    return JsonText::raw("null");
  });
}

void start_crash_reporter(lib::Shell& shell) {
  auto path = settings_of(shell);
  report::start_reporter(shell.state(), path);
  // The supervision tick reports an agent in trouble through the process-wide reporter.
  if (auto reporter = report::process_reporter()) {
    rules::set_trouble_reporter([reporter](std::string_view level, std::string_view place, std::string_view message) {
      reporter->send_report(level, place, message);
    });
  }
}

void start_update_loop(lib::Shell& shell) {
  auto pause = shell.state().get<rules::LoopPause>();
  if (!pause) return;
  (void)update::start_update_loop(
      config::updater_pubkey(), [&shell](std::function<void()> task) { shell.tasks().spawn(std::move(task)); },
      [pause](std::chrono::milliseconds period) { return pause->wait(period); },
      [&shell] { (void)check_now(shell); });
}

}  // namespace corvella_desktop
