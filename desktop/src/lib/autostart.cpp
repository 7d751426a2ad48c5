#include "desktop/src/lib/autostart.h"
#include "desktop/src/lib/text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace corvella_desktop::lib {
namespace {

std::string reason() { return std::strerror(errno); }

std::expected<void, std::string> make_folder(const std::string& path) {
  if (path.empty()) return {};
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(cat(path, " is not a folder"));
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = make_folder(path.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected(cat("could not make the folder ", path, ": ", reason()));
  return {};
}

}  // namespace

Autostart::Autostart(std::string folder, std::string product_name, std::string program)
    : folder_(std::move(folder)), name_(std::move(product_name)), program_(std::move(program)) {
  path_ = folder_ + "/" + name_ + ".desktop";
}

std::string exec_argument(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  if (arg.find_first_of(reserved) == std::string_view::npos) {
    out = arg;
  } else {
    out = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // The Exec value is itself a string value: backslashes doubled, and '%' written as "%%" since it
  // starts a field code.
  std::string value;
  for (char c : out) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else if (c == '\n') value += "\\n";
    else value += c;
  }
  return value;
}

std::string Autostart::entry() const {
  return cat("[Desktop Entry]\nType=Application\nVersion=1.0\nName=", name_, "\nComment=", name_, " startup script\nExec=", exec_argument(program_), " --hidden\nStartupNotify=false\nTerminal=false\n");
}

std::expected<void, std::string> Autostart::enable() const {
  if (auto made = make_folder(folder_); !made) return made;
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(cat("could not write ", path_, ": ", reason()));
  std::string text = entry();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = reason();
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(cat("could not write ", path_, ": ", why));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    std::string why = reason();
    ::unlink(tmp.c_str());
    return std::unexpected(cat("could not write ", path_, ": ", why));
  }
  return {};
}

std::expected<void, std::string> Autostart::disable() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(cat("could not remove ", path_, ": ", reason()));
  return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(cat("could not read ", path_, ": ", reason()));
}

std::expected<std::string, std::string> autostart_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0')
    return std::unexpected(std::string("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set"));
  return std::string(home) + "/.config/autostart";
}

}  // namespace corvella_desktop::lib
