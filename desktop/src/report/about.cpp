#include "desktop/src/report/about.h"

#include "desktop/src/config/config.h"
#include "desktop/src/rules/settings.h"
#include "desktop/src/session/names.h"

namespace corvella_desktop::report {

records::AboutSummary about_summary(const std::filesystem::path& settings, const Reporter* reporter,
                                    const std::expected<bool, std::string>& start_at_login, bool can_update) {
  records::AboutSummary about;
  about.version = std::string(config::version);
  about.crash_reports = !rules::load_settings(settings).no_crash_reports;
  about.can_update = can_update;
  about.start_at_login = start_at_login.value_or(false);
  about.computer_name = session::agent_machine_name(session::read_computer_name());
  about.report_address = reporter != nullptr;
  return about;
}

std::expected<bool, records::CommandError> set_crash_reports(const std::filesystem::path& settings, Reporter* reporter,
                                                             bool on) {
  auto saved = rules::update_settings(settings, [on](rules::Settings& current) {
    current.no_crash_reports = !on;
    return true;
  });
  if (!saved) return std::unexpected(records::command_error("settings"));
  if (reporter) reporter->set_reports_enabled(on);
  return on;
}

void start_reporter(lib::ManagedState& state, const std::filesystem::path& settings) {
  std::string computer = session::read_computer_name();
  std::string machine = session::agent_machine_name(session::read_computer_name());
  auto words = private_words(home_folder(), computer, machine);
  auto reporter = open_reporter(rules::load_settings(settings).no_crash_reports, std::move(words));
  state.manage<Reporter>(reporter);
  if (!reporter) return;
  set_process_reporter(reporter);
  install_panic_hook(reporter);
}

}  // namespace corvella_desktop::report
