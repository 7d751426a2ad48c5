#include "desktop/src/pairing/folders.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "desktop/src/records/cursor.h"

namespace corvella_desktop::pairing {
namespace {

std::string system_error(int error) { return std::strerror(error); }

std::optional<std::string> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir)
    return std::string(entry->pw_dir);
  return std::nullopt;
}

// $variable when it begins with '/', else <home>/fallback; none without either.
std::optional<fs::path> base_folder(const char* variable, const char* fallback,
                                    const std::optional<std::string>& home) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return fs::path(value);
  if (!home) return std::nullopt;
  return fs::path(*home) / fallback;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || components(a) == components(b);
}

bool begins_with(const std::vector<std::string>& whole, const std::vector<std::string>& start) {
  return whole.size() >= start.size() && std::equal(start.begin(), start.end(), whole.begin());
}

}  // namespace

std::optional<OwnFolders> own_folders(std::string_view identifier) {
  auto home = home_folder();
  auto config = base_folder("XDG_CONFIG_HOME", ".config", home);
  auto data = base_folder("XDG_DATA_HOME", ".local/share", home);
  if (!config || !data) return std::nullopt;
  auto cache = base_folder("XDG_CACHE_HOME", ".cache", home);
  OwnFolders f;
  f.agent = *config / "corvella";
  f.models = *data / "corvella" / "models";
  std::string id(identifier);
  f.app = {*config / id, *data / id, *data / id};
  if (cache) f.app.push_back(*cache / id);
  f.app.push_back(*data / id / "logs");
  f.bases = {*config, *data, *data};
  if (cache) f.bases.push_back(*cache);
  return f;
}

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  const std::string& text = path.native();
  if (!text.empty() && text[0] == '/') out.push_back("/");
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(at, end - at);
    if (!name.empty() && name != ".") out.push_back(std::move(name));
    at = end + 1;
  }
  return out;
}

bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  auto in = components(inner), out = components(outer);
  return in.size() > out.size() && begins_with(in, out);
}

std::expected<void, std::string> remove_all_but(const fs::path& path, const std::optional<fs::path>& spared) {
  struct stat own;
  if (lstat(path.c_str(), &own) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(system_error(errno));
  }
  if (!S_ISDIR(own.st_mode)) {
    if (unlink(path.c_str()) != 0) return std::unexpected(system_error(errno));
    return {};
  }
  struct stat target;
  if (spared && strictly_inside(*spared, path) && stat(spared->c_str(), &target) == 0) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), closedir);
    if (!dir) return std::unexpected(system_error(errno));
    std::vector<std::string> names;
    while (true) {
      errno = 0;
      dirent* entry = readdir(dir.get());
      if (!entry) {
        if (errno != 0) return std::unexpected(system_error(errno));
        break;
      }
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    for (const auto& name : names) {
      fs::path child = path / name;
      if (same_path(child, *spared)) continue;
      auto done = strictly_inside(*spared, child) ? remove_all_but(child, spared) : remove_all_but(child, std::nullopt);
      if (!done) return done;
    }
    return {};
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

void remove_own_folder(const std::vector<fs::path>& bases, std::string_view identifier, const std::string& label,
                       const fs::path& path, const std::optional<fs::path>& spared, records::UninstallReport& report) {
  auto refuse = [&] {
    report.failed.push_back(label + ": " + records::repair_utf8(path.native()) +
                            " was left, because it is not a folder Corvella made");
  };
  const std::string& text = path.native();
  auto parts = components(path);
  if (text.empty() || text[0] != '/' || std::ranges::count(parts, "..") > 0 || parts.size() < 2) return refuse();
  const std::string& last = parts.back();
  if (!records::valid_utf8(last) ||
      (last != "corvella" && last != identifier && last != "models" && last != "logs"))
    return refuse();
  for (const auto& base : bases) {
    const std::string& b = base.native();
    if (b.empty() || b[0] != '/') continue;
    auto base_parts = components(base);
    if (base_parts.size() < 3 || same_path(base, path) || !begins_with(parts, base_parts)) continue;
    auto done = remove_all_but(path, spared);
    if (!done) {
      report.failed.push_back(label + ": " + records::repair_utf8(text) + " could not be removed (" + done.error() + ")");
    } else if (std::ranges::find(report.removed, label) == report.removed.end()) {
      report.removed.push_back(label);
    }
    return;
  }
  refuse();
}

std::optional<fs::path> appimage_file(const char* appimage) {
  if (!appimage || appimage[0] != '/') return std::nullopt;
  fs::path file(appimage);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::string name = file.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  std::ranges::transform(extension, extension.begin(),
                         [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (extension != "appimage") return std::nullopt;
  return file;
}

}  // namespace corvella_desktop::pairing
