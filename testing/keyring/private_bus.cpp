#include "testing/keyring/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace corvella_testing {
namespace {

namespace fs = std::filesystem;

// Starts `argv` with standard input from `in_fd` (or /dev/null) and standard output to `out_fd`
// (or /dev/null); gives the pid or -1.
pid_t start(std::vector<std::string> args, int in_fd, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
}

// A session bus that activates nothing: only what the test starts is on it.
constexpr const char* bus_config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

bool name_has_owner(const std::string& name) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  pid_t pid = start({"dbus-send", "--session", "--dest=org.freedesktop.DBus", "--print-reply",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                    -1, out[1]);
  close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return text.find("boolean true") != std::string::npos;
}

}  // namespace

PrivateBus::PrivateBus(bool with_keyring) {
  char pattern[] = "/tmp/corvella-bus-XXXXXX";
  if (!mkdtemp(pattern)) {
    trouble_ = "no temporary folder";
    return;
  }
  home_ = pattern;
  fs::create_directories(home_ + "/runtime");
  chmod((home_ + "/runtime").c_str(), 0700);
  std::ofstream(home_ + "/bus.conf") << bus_config;
  setenv("HOME", home_.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home_ + "/runtime").c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ + "/cache").c_str(), 1);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    trouble_ = "no pipe";
    return;
  }
  bus_pid_ = start({"dbus-daemon", "--config-file=" + home_ + "/bus.conf", "--nofork", "--print-address=1"},
                   -1, out[1]);
  close(out[1]);
  if (bus_pid_ < 0) {
    close(out[0]);
    trouble_ = "dbus-daemon could not be started (is the dbus package installed?)";
    return;
  }
  std::string address;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') address += c;
  close(out[0]);
  if (address.empty()) {
    trouble_ = "dbus-daemon gave no address";
    return;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  if (!with_keyring) return;

  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    trouble_ = "no pipe";
    return;
  }
  keyring_pid_ = start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1);
  close(in[0]);
  if (write(in[1], "pw", 2) != 2) {
  }
  close(in[1]);
  if (keyring_pid_ < 0) {
    trouble_ = "gnome-keyring-daemon could not be started (is the gnome-keyring package installed?)";
    return;
  }
  // Wait until the Secret Service has its name on the bus (a start-up, not a timed check).
  for (int i = 0; i < 500; ++i) {
    if (name_has_owner("org.freedesktop.secrets")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  trouble_ = "the Secret Service did not appear on the private bus";
}

PrivateBus::~PrivateBus() {
  stop(keyring_pid_);
  stop(bus_pid_);
  if (!home_.empty()) {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
}

}  // namespace corvella_testing
