#include "agent/place/place.h"

#include <cstdlib>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvella_agent::place {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

common::Result<std::string> config_dir() {
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    if (xdg.front() != '/') return common::fail("path in $XDG_CONFIG_HOME is relative");
    return xdg;
  }
  std::string home = env("HOME");
  if (home.empty()) return common::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

std::string home() {
  auto dir = config_dir();
  if (!dir) return {};
  return *dir + "/corvella";
}

std::string models_file() { return "/etc/corvella-device/models.json"; }

std::string models_dir() { return "/var/lib/corvella-device/models"; }

std::string runtime_beside(const std::string& program) {
  auto slash = program.find_last_of('/');
  if (slash == std::string::npos) return {};
  std::string candidate = program.substr(0, slash + 1) + "llama-server";
  struct stat st{};
  if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  return candidate;
}

std::string runtime() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return runtime_beside(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace corvella_agent::place
