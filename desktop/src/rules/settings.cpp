#include "desktop/src/rules/settings.h"

#include <algorithm>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

std::unexpected<std::string> failure(int error) { return std::unexpected(std::string(std::strerror(error))); }

// Writes all of `text`; false with errno set when a write fails.
bool write_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::expected<void, std::string> write_in_place(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failure(errno);
  if (!write_all(fd, text)) {
    int e = errno;
    ::close(fd);
    return failure(e);
  }
  if (::close(fd) != 0) return failure(errno);
  return {};
}

// Held by every load-change-save of the file and by every save.
std::mutex& writers() {
  static std::mutex mu;
  return mu;
}

std::expected<void, std::string> save_locked(const std::filesystem::path& path, const Settings& settings);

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
  std::lock_guard lock(writers());
  return save_locked(path, settings);
}

std::expected<void, std::string> update_settings(const std::filesystem::path& path,
                                                 const std::function<bool(Settings&)>& change) {
  std::lock_guard lock(writers());
  Settings settings = load_settings(path);
  if (!change(settings)) return {};
  return save_locked(path, settings);
}

namespace {

std::expected<void, std::string> save_locked(const std::filesystem::path& path, const Settings& settings) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  std::string text = settings_text(settings);
  // A link stays a link: the file it leads to is written in place.
  if (std::filesystem::is_symlink(path, ec)) return write_in_place(path, text);

  // The file as it stands must take a write (a folder or a read-only file refuses the save), and
  // its permissions carry over to the new content.
  struct stat old {};
  bool existed = false;
  if (int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); fd >= 0) {
    existed = ::fstat(fd, &old) == 0;
    ::close(fd);
  } else if (errno != ENOENT) {
    return failure(errno);
  }

  // The new content goes into a file of its own beside the old one and is renamed over it, so a
  // reader (the tick, another command) sees the whole old file or the whole new one, and a crash
  // in the middle leaves the old file as it was. Saves are serialised, so one name serves them
  // all; what an interrupted save left under it is removed first.
  std::filesystem::path fresh = path;
  fresh += ".tmp";
  if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) return failure(errno);
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return failure(errno);
  auto give_up = [&](int e) {
    ::close(fd);
    ::unlink(fresh.c_str());
    return failure(e);
  };
  if (existed && ::fchmod(fd, old.st_mode & 07777) != 0) return give_up(errno);
  if (!write_all(fd, text)) return give_up(errno);
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(fresh.c_str());
    return failure(e);
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(fresh.c_str());
    return failure(e);
  }
  return {};
}

}  // namespace

std::expected<Drune, records::CommandError> saved_drune(const std::filesystem::path& path) {
  auto settings = load_settings(path);
  if (!settings.drune) return std::unexpected(records::command_error("no_drune"));
  return *settings.drune;
}

std::expected<void, records::CommandError> rename_saved_drune(const std::filesystem::path& path, std::string_view id,
                                                            std::string_view name) {
  auto saved = update_settings(path, [&](Settings& settings) {
    if (!settings.drune || settings.drune->id != id || settings.drune->name == name) return false;
    settings.drune->name = std::string(name);
    return true;
  });
  if (!saved) return std::unexpected(records::command_error("settings"));
  return {};
}

std::expected<void, std::string> forget_saved_drune(const std::filesystem::path& path) {
  return update_settings(path, [](Settings& settings) {
    settings.drune.reset();
    return true;
  });
}

Rules normalised(Rules rules) {
  rules.idle_minutes = std::clamp<uint32_t>(rules.idle_minutes, 1, 240);
  rules.from_minute = static_cast<uint16_t>(rules.from_minute % 1440);
  rules.to_minute = static_cast<uint16_t>(rules.to_minute % 1440);
  return rules;
}

}  // namespace corvella_desktop::rules
