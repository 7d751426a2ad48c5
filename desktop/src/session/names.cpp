#include "desktop/src/session/names.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "desktop/src/records/cursor.h"

extern char** environ;

namespace corvella_desktop::session {
namespace {

// Runs `hostname` and gives its standard output, or none when it could not be started.
std::optional<std::string> run_hostname() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char name[] = "hostname";
  char* argv[] = {name, nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "hostname", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  char buf[512];
  while (true) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

}  // namespace

std::string read_computer_name() {
  if (auto out = run_hostname()) {
    std::string name(records::trim_space(records::repair_utf8(*out)));
    if (!name.empty()) return name;
  }
  if (const char* value = std::getenv("COMPUTERNAME"); value && records::valid_utf8(value))
    return value;
  return "";
}

std::string agent_machine_name(std::string_view computer_name) {
  std::string repaired = records::repair_utf8(computer_name);
  std::string_view name = records::trim_space(repaired);
  name = name.substr(0, name.find('.'));
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if ((c & 0xC0) == 0x80) continue;  // the rest of a character already replaced
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    out += keep ? static_cast<char>(c) : '-';
  }
  size_t start = out.find_first_not_of("-_");
  out = start == std::string::npos ? "" : out.substr(start);
  if (out.empty()) return "my-computer";
  if (out.size() > 40) out.resize(40);
  return out;
}

}  // namespace corvella_desktop::session
