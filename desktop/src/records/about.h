// The settings screen's records: about, update, and the uninstall's choices and report.
#pragma once

#include "desktop/src/records/record.h"

namespace corvella_desktop::records {

// The answer of about.
struct AboutSummary {
  std::string version;
  std::string system = "linux";
  std::string processor = "x86_64";
  bool start_at_login = false;
  std::string computer_name;
  bool crash_reports = true;
  bool report_address = false;
  bool can_update = false;

  static constexpr std::string_view record_name = "AboutSummary";
  static constexpr auto fields() {
    return std::tuple{field("version", &AboutSummary::version),
                      field("system", &AboutSummary::system),
                      field("processor", &AboutSummary::processor),
                      field("start_at_login", &AboutSummary::start_at_login),
                      field("computer_name", &AboutSummary::computer_name),
                      field("crash_reports", &AboutSummary::crash_reports),
                      field("report_address", &AboutSummary::report_address),
                      field("can_update", &AboutSummary::can_update)};
  }
};

// The answer of update_check when a newer version is offered (else the answer is null).
struct UpdateSummary {
  std::string version;
  std::string current;
  std::optional<std::string> notes;

  static constexpr std::string_view record_name = "UpdateSummary";
  static constexpr auto fields() {
    return std::tuple{field("version", &UpdateSummary::version),
                      field("current", &UpdateSummary::current),
                      field("notes", &UpdateSummary::notes)};
  }
};

// The argument choices of uninstall.
struct Choices {
  bool delete_models = false;
  bool remove_from_account = false;

  static constexpr std::string_view record_name = "Choices";
  static constexpr std::size_t shortest = 2;
  static constexpr auto fields() {
    return std::tuple{required("delete_models", &Choices::delete_models),
                      required("remove_from_account", &Choices::remove_from_account)};
  }
};

// The answer of uninstall.
struct UninstallReport {
  std::vector<std::string> removed;
  std::vector<std::string> kept;
  std::vector<std::string> failed;
  std::optional<std::string> app;  // "removed", "uninstaller_started" or "left"
  std::optional<std::string> app_note;

  static constexpr std::string_view record_name = "UninstallReport";
  static constexpr auto fields() {
    return std::tuple{field("removed", &UninstallReport::removed),
                      field("kept", &UninstallReport::kept),
                      field("failed", &UninstallReport::failed), field("app", &UninstallReport::app),
                      field("app_note", &UninstallReport::app_note)};
  }
};

}  // namespace corvella_desktop::records
