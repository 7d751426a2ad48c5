// Two commands answered at once on the GUI thread that read or switch the crash reports: `about`
// (what this program and computer are) and `set_crash_reports`; and the setup step's making of the
// reporter.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/src/lib/state.h"
#include "desktop/src/records/about.h"
#include "desktop/src/records/error.h"
#include "desktop/src/report/report.h"

namespace corvella_desktop::report {

// The answer of about. `start_at_login` is the autostart query's answer (an error reads as false);
// `can_update` whether an update key is configured.
[[nodiscard]] records::AboutSummary about_summary(const std::filesystem::path& settings, const Reporter* reporter,
                                                  const std::expected<bool, std::string>& start_at_login,
                                                  bool can_update);

// Saves no_crash_reports = !on, then switches the reporter (when there is one). A failed save
// answers the error `settings` and leaves the reporter's switch alone.
[[nodiscard]] std::expected<bool, records::CommandError> set_crash_reports(const std::filesystem::path& settings,
                                                                           Reporter* reporter, bool on);

// The setup step's crash reporter: gathers the private words (home folder, computer name, machine
// name), opens the reporter with the saved switch of `settings`, and keeps it (or none) as managed
// state; a reporter made also goes into the process-wide slot and installs its panic hook.
void start_reporter(lib::ManagedState& state, const std::filesystem::path& settings);

}  // namespace corvella_desktop::report
