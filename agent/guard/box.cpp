#include "agent/guard/box.h"

#include <algorithm>
#include <climits>
#include <glob.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/common/process.h"
#include "agent/common/text.h"
#include "agent/guard/internal.h"

namespace corvella_agent::guard {
namespace {

constexpr const char* kFixedProperties[] = {
    "DynamicUser=yes",          "NoNewPrivileges=yes",       "CapabilityBoundingSet=",
    "AmbientCapabilities=",     "ProtectSystem=strict",      "ProtectHome=yes",
    "PrivateTmp=yes",           "ProtectKernelTunables=yes", "ProtectKernelModules=yes",
    "ProtectKernelLogs=yes",    "ProtectControlGroups=yes",  "ProtectClock=yes",
    "ProtectHostname=yes",      "RestrictSUIDSGID=yes",      "RestrictNamespaces=yes",
    "RestrictRealtime=yes",     "LockPersonality=yes",       "KeyringMode=private",
    "UMask=0077",               "TasksMax=512",              "MemorySwapMax=0",
};

// Folders that "ProtectHome=yes" hides inside a unit.
bool hidden(const std::string& p) {
  return p.starts_with("/root/") || p.starts_with("/home/") || p.starts_with("/run/user/");
}

// A folder whose binding would show a whole home folder (or more) inside the box.
bool too_broad(const std::string& dir) {
  if (dir == "/" || dir.empty()) return true;
  for (std::string top : {"/root", "/home", "/run", "/run/user"})
    if (dir == top) return true;
  // /home/<owner> and /run/user/<uid> are home folders themselves (root's is /root, above).
  for (std::string top : {"/home/", "/run/user/"})
    if (dir.starts_with(top) && dir.find('/', top.size()) == std::string::npos) return true;
  return false;
}

std::string parent(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string base(const std::string& p) {
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::vector<std::string> glob_dirs(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), GLOB_ONLYDIR, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      struct stat st{};
      if (::stat(g.gl_pathv[i], &st) == 0 && S_ISDIR(st.st_mode)) out.emplace_back(g.gl_pathv[i]);
    }
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

std::string systemd_marker = "/run/systemd/system";
std::mutex marker_mu;

}  // namespace

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a > 0) == (b > 0) ? INT64_MAX : INT64_MIN;
  return r;
}

std::string UnitName(std::string_view id) {
  std::string out = "corvella-job-";
  for (char c : id)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') out += c;
  return out;
}

std::vector<std::string> jobEnv(std::string_view job, std::string_view lease) {
  return {"CORVELLA_JOB=" + std::string(job), "CORVELLA_LEASE=" + std::string(lease),
          "PYTHONDONTWRITEBYTECODE=1", "PYTHONUNBUFFERED=1"};
}

InterpreterRule interpreterInBox(const std::string& program) {
  InterpreterRule rule{program, {}, {}};
  std::string found = common::look_path(program);
  if (found.empty()) return rule;
  std::string a = found;
  if (!a.starts_with("/")) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return rule;
    a = std::string(cwd) + "/" + a;
  }
  char resolved[PATH_MAX];
  if (!::realpath(a.c_str(), resolved)) return rule;
  std::string r = resolved;

  if (hidden(r)) {
    std::string prefix = parent(parent(r));
    if (!too_broad(prefix)) {
      rule.props.push_back("BindReadOnlyPaths=" + prefix + ":/job/python");
    } else {
      // The interpreter lives straight in an owner's home folder: bind only the program and its
      // own library folders, never the home folder itself.
      rule.props.push_back("BindReadOnlyPaths=" + r + ":/job/python/bin/" + base(r));
      for (auto& lib : glob_dirs(prefix + "/lib/python*"))
        rule.props.push_back("BindReadOnlyPaths=" + lib + ":/job/python/lib/" + base(lib));
    }
    rule.program = "/job/python/bin/" + base(r);
  } else if (hidden(a)) {
    // The path we found cannot be reached inside the unit, the resolved one can.
    rule.program = r;
  }

  std::string venv = parent(parent(a));
  struct stat st{};
  if (::stat((venv + "/pyvenv.cfg").c_str(), &st) == 0) {
    auto sites = glob_dirs(venv + "/lib/python*/site-packages");
    if (!sites.empty()) {
      std::string site = sites.front();
      if (hidden(venv)) {
        std::string inside = "/job/venv" + site.substr(venv.size());
        if (!too_broad(venv)) rule.props.push_back("BindReadOnlyPaths=" + venv + ":/job/venv");
        else rule.props.push_back("BindReadOnlyPaths=" + site + ":" + inside);
        site = inside;
      }
      rule.env.push_back("PYTHONPATH=" + site);
    }
  }
  return rule;
}

std::vector<std::string> Box::systemdArgs(const std::vector<std::string>& command) const {
  std::vector<std::string> props(std::begin(kFixedProperties), std::end(kFixedProperties));
  props.push_back("MemoryMax=" + std::to_string(Limits.MemMB) + "M");
  props.push_back("RuntimeMaxSec=" + std::to_string(sat_add(Limits.MaxSeconds, 5)));
  props.push_back("BindPaths=" + Work + ":/job/work");
  props.push_back("WorkingDirectory=/job/work");
  if (Limits.CPUCores > 0) props.push_back("CPUQuota=" + std::to_string(sat_mul(Limits.CPUCores, 100)) + "%");
  if (!Code.empty()) props.push_back("BindReadOnlyPaths=" + Code + ":/job/code");
  if (!Limits.Network) {
    props.push_back("PrivateNetwork=yes");
    props.push_back("RestrictAddressFamilies=AF_UNIX");
  }
  if (!Data.empty()) props.push_back("BindReadOnlyPaths=" + Data + ":/job/data");
  for (auto& v : Volumes) props.push_back("BindPaths=" + v.Path + ":/job/volumes/" + v.Name);
  for (auto& b : Binds)
    props.push_back((b.ReadOnly ? "BindReadOnlyPaths=" : "BindPaths=") + b.Host + ":" + b.Inside);

  InterpreterRule rule;
  std::vector<std::string> cmd = command;
  if (!command.empty()) {
    rule = interpreterInBox(command[0]);
    props.insert(props.end(), rule.props.begin(), rule.props.end());
    if (rule.program != command[0]) {
      cmd = {"/bin/sh", "-c", "exec \"$0\" \"$@\"", rule.program};
      cmd.insert(cmd.end(), command.begin() + 1, command.end());
    }
  }

  std::vector<std::string> env = Env;
  env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  env.push_back("HOME=/job/work");
  env.push_back("TMPDIR=/tmp");
  if (!Data.empty()) env.push_back("CORVELLA_DATA=/job/data");
  if (!Volumes.empty()) env.push_back("CORVELLA_VOLUMES=/job/volumes");
  env.insert(env.end(), rule.env.begin(), rule.env.end());
  if (TTY) env.push_back("TERM=xterm-256color");

  std::vector<std::string> args = {"--quiet", "--wait", "--collect", TTY ? "--pty" : "--pipe",
                                   "--unit=" + Unit};
  for (auto& p : props) {
    args.push_back("-p");
    args.push_back(p);
  }
  for (auto& e : env) args.push_back("--setenv=" + e);
  args.push_back("--");
  args.insert(args.end(), cmd.begin(), cmd.end());
  return args;
}

std::vector<std::string> Box::containerArgs(const std::vector<std::string>& command) const {
  std::vector<std::string> a = {"run", "--rm", "--name", Unit};
  if (TTY) a.insert(a.end(), {"-it", "-e", "TERM=xterm-256color"});
  if (!Limits.Network) a.insert(a.end(), {"--network", "none"});
  a.insert(a.end(), {"--read-only", "--cap-drop", "all", "--security-opt", "no-new-privileges", "--user",
                     "65534:65534", "--pids-limit", "512"});
  if (Limits.CPUCores > 0) a.insert(a.end(), {"--cpus", std::to_string(Limits.CPUCores)});
  std::string mem = std::to_string(Limits.MemMB) + "m";
  a.insert(a.end(), {"--memory", mem, "--memory-swap", mem});
  if (Limits.MaxSeconds > 0) a.insert(a.end(), {"--timeout", std::to_string(sat_add(Limits.MaxSeconds, 5))});
  a.insert(a.end(), {"--tmpfs", "/tmp"});
  if (!Code.empty()) a.insert(a.end(), {"-v", Code + ":/job/code:ro"});
  a.insert(a.end(), {"-v", Work + ":/job/work"});
  if (!Data.empty()) a.insert(a.end(), {"-v", Data + ":/job/data:ro", "-e", "CORVELLA_DATA=/job/data"});
  for (auto& v : Volumes) a.insert(a.end(), {"-v", v.Path + ":/job/volumes/" + v.Name});
  if (!Volumes.empty()) a.insert(a.end(), {"-e", "CORVELLA_VOLUMES=/job/volumes"});
  for (auto& b : Binds) a.insert(a.end(), {"-v", b.Host + ":" + b.Inside + (b.ReadOnly ? ":ro" : "")});
  a.insert(a.end(), {"-w", "/job/work", "-e", "HOME=/job/work", "-e", "TMPDIR=/tmp"});
  for (auto& e : Env) a.insert(a.end(), {"-e", e});
  if (GPU) a.insert(a.end(), {"--device", "nvidia.com/gpu=all"});
  a.push_back(Image ? Image->Pinned() : std::string("@"));
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

ProcessCommand Box::Command(const common::ContextPtr& ctx, const std::vector<std::string>& command) const {
  ProcessCommand pc;
  pc.ctx = ctx;
  if (Tier == "container") {
    pc.argv = containerArgs(command);
    pc.argv.insert(pc.argv.begin(), "podman");
  } else {
    pc.argv = systemdArgs(command);
    pc.argv.insert(pc.argv.begin(), "systemd-run");
  }
  Box self = *this;
  pc.stop_hook = [self] { self.Stop(); };
  return pc;
}

void Box::Stop() const {
  common::Command c;
  if (Tier == "container") c.argv = {"podman", "rm", "--force", "--time", "2", Unit};
  else c.argv = {"systemctl", "stop", Unit};
  (void)common::run(c, common::Context::background(), std::chrono::seconds(60));
}

ProcessCommand BoxCommand(const common::ContextPtr& ctx, std::string_view id, const std::string& code,
                          const std::string& work, int64_t max_seconds,
                          const std::vector<std::string>& command, int64_t mem_mb) {
  Box b;
  b.Unit = UnitName(id);
  b.Tier = "sandbox";
  b.Limits = guard::Limits{max_seconds, mem_mb, false, 0, 0};
  b.Code = code;
  b.Work = work;
  b.Env = jobEnv(id, "");
  ProcessCommand pc;
  pc.ctx = ctx;
  pc.argv = b.systemdArgs(command);
  pc.argv.insert(pc.argv.begin(), "systemd-run");
  return pc;
}

std::vector<std::string> isolateArgs(const std::string& unit, const std::string& code, const std::string& work,
                                     const std::string& data, const Manifest& m,
                                     const std::vector<std::string>& command) {
  Box b;
  b.Unit = unit;
  b.Tier = "sandbox";
  b.Limits = m.Limits;
  b.Code = code;
  b.Work = work;
  b.Data = data;
  b.Env = jobEnv(m.JobID, m.LeaseID);
  return b.systemdArgs(command);
}

std::string SetSystemdMarker(std::string path) {
  std::lock_guard lock(marker_mu);
  std::swap(path, systemd_marker);
  return path;
}

Status CanIsolate() {
  if (::geteuid() != 0)
    return std::unexpected(Error::wrap(kCannotIsolate, "the agent must run as root to set the box up"));
  std::string marker;
  {
    std::lock_guard lock(marker_mu);
    marker = systemd_marker;
  }
  struct stat st{};
  if (::stat(marker.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(Error::wrap(kCannotIsolate, "systemd is not running on this machine"));
  if (common::look_path("systemd-run").empty())
    return std::unexpected(Error::wrap(kCannotIsolate, "systemd-run was not found"));
  return {};
}

}  // namespace corvella_agent::guard
