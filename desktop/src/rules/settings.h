// settings.json: the owner's choices kept by the desktop program (the remembered drune, the rules
// for when the agent may work, the switch that turns error reports off). The file is read afresh
// by every user and never cached; a file that cannot be read reads as all defaults. Writers change
// it through update_settings, which loads it, changes it and saves it whole under one lock.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/records/computer.h"
#include "desktop/src/records/drune.h"
#include "desktop/src/records/error.h"

namespace corvella_desktop::rules {

using records::Drune;
using records::Rules;

// The path of settings.json (<data home>/<application identifier>/settings.json), made once by the
// setup step and kept as managed state.
struct SettingsFile {
  std::filesystem::path path;
};

// The content of settings.json.
struct Settings {
  std::optional<Drune> drune;
  Rules rules;
  bool no_crash_reports = false;

  static constexpr std::string_view record_name = "Settings";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() {
    return std::tuple{records::optional("drune", &Settings::drune), records::defaulted("rules", &Settings::rules),
                      records::defaulted("no_crash_reports", &Settings::no_crash_reports)};
  }
};

// The settings path under <data home>.
[[nodiscard]] std::filesystem::path settings_path(const std::filesystem::path& data_home);

// Reads the file; anything that cannot be read or is refused gives all defaults (nothing is
// reported or rewritten).
[[nodiscard]] Settings load_settings(const std::filesystem::path& path);

// Creates the file's folder with its parents, then writes `settings` as indented JSON into
// <path>.tmp beside the old file (one left over from an interrupted save is removed first) and
// renames it into place (keeping the old file's permissions), so readers never see a partly
// written file. A link is written through in place. Fails with the system's description of the
// failed step; the old file then stays as it was.
[[nodiscard]] std::expected<void, std::string> save_settings(const std::filesystem::path& path,
                                                             const Settings& settings);

// Every change of the file: loads it, lets `change` alter it and saves it when `change` gives
// true, all under one lock that every writer of this process takes, so that two changes made at
// the same time never undo each other. Fails as save_settings does.
[[nodiscard]] std::expected<void, std::string> update_settings(const std::filesystem::path& path,
                                                               const std::function<bool(Settings&)>& change);

// The file's text for `settings`: two spaces of indent, keys in member order, no final line break.
[[nodiscard]] std::string settings_text(const Settings& settings);

// The remembered drune, or the CommandError no_drune.
[[nodiscard]] std::expected<Drune, records::CommandError> saved_drune(const std::filesystem::path& path);

// After the service renamed drune `id`: the remembered drune takes `name` when it is that drune.
// Writes only when something changed; a failed save gives the CommandError settings.
[[nodiscard]] std::expected<void, records::CommandError> rename_saved_drune(const std::filesystem::path& path,
                                                                          std::string_view id,
                                                                          std::string_view name);

// Clears the remembered drune, the other settings as they are; fails as save_settings does.
[[nodiscard]] std::expected<void, std::string> forget_saved_drune(const std::filesystem::path& path);

// The rules as the tick and the rule commands use them: idle_minutes clamped to 1..240, the two
// minutes taken modulo 1440.
[[nodiscard]] Rules normalised(Rules rules);

}  // namespace corvella_desktop::rules
