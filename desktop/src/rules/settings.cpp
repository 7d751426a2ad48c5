#include "desktop/src/rules/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "desktop/src/agent/folders.h"
#include "desktop/src/config/config.h"

namespace corvella_desktop::rules {
namespace {

std::string text_of(std::string_view value) {
  std::string out;
  records::detail::write_string(out, value);
  return out;
}

const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& data_home) {
  return data_home / std::string(config::identifier) / "settings.json";
}

Settings load_settings(const std::filesystem::path& path) {
  auto text = agent::read_whole_file(path);
  if (!text) return Settings{};
  auto read = records::read<Settings>(*text);
  if (!read) return Settings{};
  return *read;
}

std::string settings_text(const Settings& s) {
  std::string out = "{\n  \"drune\": ";
  if (s.drune)
    out += "{\n    \"id\": " + text_of(s.drune->id) + ",\n    \"name\": " + text_of(s.drune->name) + "\n  }";
  else
    out += "null";
  const Rules& r = s.rules;
  out += ",\n  \"rules\": {\n";
  out += std::string("    \"paused_by_hand\": ") + boolean(r.paused_by_hand) + ",\n";
  out += std::string("    \"only_idle\": ") + boolean(r.only_idle) + ",\n";
  out += "    \"idle_minutes\": " + std::to_string(r.idle_minutes) + ",\n";
  out += std::string("    \"only_mains\": ") + boolean(r.only_mains) + ",\n";
  out += std::string("    \"only_hours\": ") + boolean(r.only_hours) + ",\n";
  out += "    \"from_minute\": " + std::to_string(r.from_minute) + ",\n";
  out += "    \"to_minute\": " + std::to_string(r.to_minute) + "\n  },\n";
  out += std::string("  \"no_crash_reports\": ") + boolean(s.no_crash_reports) + "\n}";
  return out;
}

std::expected<void, std::string> save_settings(const std::filesystem::path& path, const Settings& settings) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  std::string text = settings_text(settings);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::expected<Drune, records::CommandError> saved_drune(const std::filesystem::path& path) {
  auto settings = load_settings(path);
  if (!settings.drune) return std::unexpected(records::command_error("no_drune"));
  return *settings.drune;
}

std::expected<void, records::CommandError> rename_saved_drune(const std::filesystem::path& path, std::string_view id,
                                                            std::string_view name) {
  auto settings = load_settings(path);
  if (!settings.drune || settings.drune->id != id || settings.drune->name == name) return {};
  settings.drune->name = std::string(name);
  if (!save_settings(path, settings)) return std::unexpected(records::command_error("settings"));
  return {};
}

Rules normalised(Rules rules) {
  rules.idle_minutes = std::clamp<uint32_t>(rules.idle_minutes, 1, 240);
  rules.from_minute = static_cast<uint16_t>(rules.from_minute % 1440);
  rules.to_minute = static_cast<uint16_t>(rules.to_minute % 1440);
  return rules;
}

}  // namespace corvella_desktop::rules
