#include "agent/guard/box.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvella_agent::guard {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const char* kFixed[] = {"DynamicUser=yes", "NoNewPrivileges=yes", "CapabilityBoundingSet=", "AmbientCapabilities=",
                        "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "ProtectKernelTunables=yes",
                        "ProtectKernelModules=yes", "ProtectKernelLogs=yes", "ProtectControlGroups=yes",
                        "ProtectClock=yes", "ProtectHostname=yes", "RestrictSUIDSGID=yes", "RestrictNamespaces=yes",
                        "RestrictRealtime=yes", "LockPersonality=yes", "KeyringMode=private", "UMask=0077",
                        "TasksMax=512", "MemorySwapMax=0"};

// Sets PATH for one test and puts it back afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

Args props_of(const Args& args) {
  Args out;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-p") out.push_back(args[i + 1]);
  return out;
}

Args env_of(const Args& args) {
  Args out;
  for (auto& a : args)
    if (a.starts_with("--setenv=")) out.push_back(a.substr(9));
  return out;
}

Args command_of(const Args& args) {
  auto it = std::find(args.begin(), args.end(), "--");
  return it == args.end() ? Args{} : Args(it + 1, args.end());
}

bool has(const Args& a, const std::string& s) { return std::find(a.begin(), a.end(), s) != a.end(); }

TEST(SystemdArgs, FullBoxGolden) {
  ScopedPath path("/usr/bin:/bin");
  Box b;
  b.Unit = "corvella-job-j1";
  b.Limits = Limits{600, 4096, false, 2, 0};
  b.Code = "/srv/code";
  b.Work = "/srv/work";
  b.Data = "/srv/data";
  b.Volumes = {{"/vol/a", "a"}, {"/vol/b", "b"}};
  b.Binds = {{"/etc/ro", "/opt/ro", true}, {"/srv/rw", "/opt/rw", false}};
  b.Env = {"CORVELLA_JOB=j1", "CORVELLA_LEASE=l1"};
  b.TTY = true;
  Args want = {"--quiet", "--wait", "--collect", "--pty", "--unit=corvella-job-j1"};
  for (auto* p : kFixed) want.insert(want.end(), {"-p", p});
  for (auto* p : {"MemoryMax=4096M", "RuntimeMaxSec=605", "BindPaths=/srv/work:/job/work", "WorkingDirectory=/job/work",
                  "CPUQuota=200%", "BindReadOnlyPaths=/srv/code:/job/code", "PrivateNetwork=yes",
                  "RestrictAddressFamilies=AF_UNIX", "BindReadOnlyPaths=/srv/data:/job/data",
                  "BindPaths=/vol/a:/job/volumes/a", "BindPaths=/vol/b:/job/volumes/b",
                  "BindReadOnlyPaths=/etc/ro:/opt/ro", "BindPaths=/srv/rw:/opt/rw"})
    want.insert(want.end(), {"-p", p});
  for (auto* e : {"CORVELLA_JOB=j1", "CORVELLA_LEASE=l1", "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/job/work",
                  "TMPDIR=/tmp", "CORVELLA_DATA=/job/data", "CORVELLA_VOLUMES=/job/volumes", "TERM=xterm-256color"})
    want.push_back(std::string("--setenv=") + e);
  want.insert(want.end(), {"--", "/bin/true", "x"});
  EXPECT_EQ(b.systemdArgs({"/bin/true", "x"}), want);
}

TEST(SystemdArgs, Variations) {
  ScopedPath path("/usr/bin:/bin");
  struct Case {
    std::string name;
    Limits limits;
    bool tty;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"60 s and 8192 MiB", {60, 8192, false, 0, 0}, false, {"RuntimeMaxSec=65", "MemoryMax=8192M"}, {}},
      {"no processor limit", {60, 1, false, 0, 0}, false, {}, {"CPUQuota="}},
      {"network allowed", {60, 1, true, 0, 0}, false, {}, {"PrivateNetwork=yes", "RestrictAddressFamilies=AF_UNIX"}},
      {"huge time limit saturates", {INT64_MAX, 1, false, 0, 0}, false,
       {"RuntimeMaxSec=" + std::to_string(INT64_MAX)}, {}},
      // A memory limit of 0 is a limit of nothing, never "no limit" (only processor cores and
      // disk size give 0 that meaning): the box fails closed.
      {"memory 0 stays a limit", {60, 0, false, 0, 0}, false, {"MemoryMax=0M"}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Box b;
    b.Unit = "u";
    b.Work = "/w";
    b.Limits = c.limits;
    auto props = props_of(b.systemdArgs({}));
    for (auto& p : c.present) EXPECT_TRUE(has(props, p)) << p;
    for (auto& p : c.absent)
      for (auto& q : props) EXPECT_FALSE(q.starts_with(p)) << q;
  }
  Box b;
  b.Unit = "u";
  b.Work = "/w";
  auto plain = b.systemdArgs({});
  EXPECT_TRUE(has(plain, "--pipe"));
  EXPECT_FALSE(has(plain, "--pty"));
  EXPECT_EQ(plain.back(), "--");  // an empty command adds nothing behind the separator
  b.TTY = true;
  auto tty = b.systemdArgs({});
  EXPECT_TRUE(has(tty, "--pty"));
  EXPECT_EQ(env_of(tty).back(), "TERM=xterm-256color");
}

TEST(SystemdArgs, BoxCommandAndIsolateArgs) {
  ScopedPath path("/usr/bin:/bin");
  auto pc = BoxCommand(common::Context::background(), "bench-0123456789ab", "/c", "/w", 30, {"/bin/true"}, 2048);
  ASSERT_FALSE(pc.argv.empty());
  EXPECT_EQ(pc.argv[0], "systemd-run");
  EXPECT_FALSE(pc.stop_hook);  // only the local systemd-run is killed
  Args args(pc.argv.begin() + 1, pc.argv.end());
  EXPECT_TRUE(has(args, "--unit=corvella-job-bench-0123456789ab"));
  auto props = props_of(args);
  for (auto* p : {"MemoryMax=2048M", "RuntimeMaxSec=35", "BindReadOnlyPaths=/c:/job/code", "BindPaths=/w:/job/work",
                  "PrivateNetwork=yes"})
    EXPECT_TRUE(has(props, p)) << p;
  auto env = env_of(args);
  EXPECT_EQ(Args(env.begin(), env.begin() + 2), (Args{"CORVELLA_JOB=bench-0123456789ab", "CORVELLA_LEASE="}));

  Manifest m;
  m.JobID = "j9";
  m.LeaseID = "l9";
  m.Limits = Limits{10, 64, true, 1, 0};
  auto iso = isolateArgs("corvella-job-j9", "/c", "/w", "/d", m, {"/bin/true"});
  EXPECT_TRUE(has(iso, "--unit=corvella-job-j9"));
  EXPECT_TRUE(has(props_of(iso), "CPUQuota=100%"));
  EXPECT_TRUE(has(props_of(iso), "BindReadOnlyPaths=/d:/job/data"));
  EXPECT_FALSE(has(props_of(iso), "PrivateNetwork=yes"));
  auto iso_env = env_of(iso);
  EXPECT_EQ(Args(iso_env.begin(), iso_env.begin() + 2), (Args{"CORVELLA_JOB=j9", "CORVELLA_LEASE=l9"}));
}

TEST(UnitName, Table) {
  EXPECT_EQ(UnitName("ab_c/1-X"), "corvella-job-abc1-X");
  EXPECT_EQ(UnitName("_/."), "corvella-job-");
  EXPECT_EQ(UnitName("session-0f8fad5b"), "corvella-job-session-0f8fad5b");
  EXPECT_EQ(jobEnv("j", "l"), (Args{"CORVELLA_JOB=j", "CORVELLA_LEASE=l", "PYTHONDONTWRITEBYTECODE=1",
                                    "PYTHONUNBUFFERED=1"}));
}

// Interpreters reached through hidden folders, links and virtual environments, on a real file
// tree under the folders a unit hides.
class InterpreterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders under /root and /run/user";
    tag = "corvella-interp-" + std::to_string(::getpid());
    root_tree = fs::path("/root") / tag;
    user_tree = fs::path("/run/user") / tag;
    open_tree = fs::temp_directory_path() / tag;
    for (auto& p : {root_tree, user_tree, open_tree}) {
      fs::remove_all(p);
      fs::create_directories(p);
    }
  }
  void TearDown() override {
    for (auto& p : {root_tree, user_tree, open_tree}) fs::remove_all(p);
  }
  static void program(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  static void venv(const fs::path& v) {
    fs::create_directories(v / "lib/python3.11/site-packages");
    fs::create_directories(v / "lib/python3.10/site-packages");
    std::ofstream(v / "pyvenv.cfg") << "home = /usr/bin\n";
  }
  std::string tag;
  fs::path root_tree, user_tree, open_tree;
};

TEST_F(InterpreterTest, Table) {
  // A pyenv-like interpreter under /root, reached through a link in an open folder.
  program(root_tree / "versions/3.11/bin/python3.11");
  fs::create_directories(open_tree / "linkbin");
  fs::create_symlink(root_tree / "versions/3.11/bin/python3.11", open_tree / "linkbin/python3");
  // A virtual environment outside the hidden folders whose python links to the system's.
  venv(open_tree / "venv");
  fs::create_directories(open_tree / "venv/bin");
  fs::create_symlink("/bin/sh", open_tree / "venv/bin/python3");
  // The same environment under /root.
  venv(root_tree / "venv");
  fs::create_directories(root_tree / "venv/bin");
  fs::create_symlink("/bin/sh", root_tree / "venv/bin/python3");
  // An interpreter straight in an owner's home folder (prefix = the home folder itself).
  program(user_tree / "bin/python3");
  fs::create_directories(user_tree / "lib/python3.11");
  fs::create_directories(user_tree / "Documents");

  std::string sh_real = fs::canonical("/bin/sh").string();
  struct Case {
    std::string name, path;
    std::string program;
    Args props, env;
  } cases[] = {
      {"interpreter in an open folder", "/usr/bin:/bin", "true", {}, {}},
      {"link resolving into a hidden folder", (open_tree / "linkbin").string(), "/job/python/bin/python3.11",
       {"BindReadOnlyPaths=" + (root_tree / "versions/3.11").string() + ":/job/python"}, {}},
      {"virtual environment outside the hidden folders", (open_tree / "venv/bin").string(), "python3", {},
       {"PYTHONPATH=" + (open_tree / "venv/lib/python3.10/site-packages").string()}},
      {"virtual environment in a hidden folder", (root_tree / "venv/bin").string(), sh_real,
       {"BindReadOnlyPaths=" + (root_tree / "venv").string() + ":/job/venv"},
       {"PYTHONPATH=/job/venv/lib/python3.10/site-packages"}},
      {"interpreter straight in a home folder", (user_tree / "bin").string(), "/job/python/bin/python3",
       {"BindReadOnlyPaths=" + (user_tree / "bin/python3").string() + ":/job/python/bin/python3",
        "BindReadOnlyPaths=" + (user_tree / "lib/python3.11").string() + ":/job/python/lib/python3.11"},
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedPath path(c.path);
    std::string first = c.name == "interpreter in an open folder" ? "true" : "python3";
    auto rule = interpreterInBox(first);
    EXPECT_EQ(rule.program, c.program);
    EXPECT_EQ(rule.props, c.props);
    EXPECT_EQ(rule.env, c.env);
    for (auto& p : rule.props) EXPECT_NE(p, "BindReadOnlyPaths=" + user_tree.string() + ":/job/python");

    Box b;
    b.Unit = "u";
    b.Work = "/w";
    auto args = b.systemdArgs({first, "/job/code/main.py"});
    auto cmd = command_of(args);
    if (c.program == first) {
      EXPECT_EQ(cmd, (Args{first, "/job/code/main.py"}));
    } else {
      EXPECT_EQ(cmd, (Args{"/bin/sh", "-c", "exec \"$0\" \"$@\"", c.program, "/job/code/main.py"}));
    }
    auto props = props_of(args);
    for (auto& p : c.props) EXPECT_TRUE(has(props, p)) << p;
    auto env = env_of(args);
    for (auto& e : c.env) EXPECT_TRUE(has(env, e)) << e;
  }
}

TEST(ContainerArgs, TtyNoNetworkGolden) {
  Box b;
  b.Unit = "corvella-job-j2";
  b.Tier = "container";
  b.Image = Image{"reg.example/team/img", "sha256:" + std::string(64, 'b')};
  b.Limits = Limits{600, 4096, false, 2, 0};
  b.Code = "/c";
  b.Work = "/w";
  b.Data = "/d";
  b.Volumes = {{"/vol/a", "a"}};
  b.Binds = {{"/h/ro", "/in/ro", true}, {"/h/rw", "/in/rw", false}};
  b.Env = {"CORVELLA_JOB=j2"};
  b.TTY = true;
  b.GPU = true;
  Args want = {"run", "--rm", "--name", "corvella-job-j2", "-it", "-e", "TERM=xterm-256color", "--network", "none",
               "--read-only", "--cap-drop", "all", "--security-opt", "no-new-privileges", "--user", "65534:65534",
               "--pids-limit", "512", "--cpus", "2", "--memory", "4096m", "--memory-swap", "4096m", "--timeout",
               "605", "--tmpfs", "/tmp", "-v", "/c:/job/code:ro", "-v", "/w:/job/work", "-v", "/d:/job/data:ro",
               "-e", "CORVELLA_DATA=/job/data", "-v", "/vol/a:/job/volumes/a", "-e", "CORVELLA_VOLUMES=/job/volumes",
               "-v", "/h/ro:/in/ro:ro", "-v", "/h/rw:/in/rw", "-w", "/job/work", "-e", "HOME=/job/work", "-e",
               "TMPDIR=/tmp", "-e", "CORVELLA_JOB=j2", "--device", "nvidia.com/gpu=all",
               "reg.example/team/img@sha256:" + std::string(64, 'b'), "python3", "/job/code/main.py"};
  EXPECT_EQ(b.containerArgs({"python3", "/job/code/main.py"}), want);

  auto pc = b.Command(common::Context::background(), {"sh"});
  ASSERT_FALSE(pc.argv.empty());
  EXPECT_EQ(pc.argv[0], "podman");
  EXPECT_TRUE(pc.stop_hook != nullptr);
}

TEST(ContainerArgs, OptionalParts) {
  Box b;
  b.Unit = "u";
  b.Tier = "container";
  b.Image = Image{"r.example/i", "sha256:" + std::string(64, 'c')};
  b.Work = "/w";
  b.Limits = Limits{0, 64, true, 0, 0};
  auto a = b.containerArgs({"true"});
  EXPECT_FALSE(has(a, "--timeout"));
  EXPECT_FALSE(has(a, "--cpus"));
  EXPECT_FALSE(has(a, "--device"));
  EXPECT_FALSE(has(a, "--network"));
  EXPECT_FALSE(has(a, "-it"));
  EXPECT_FALSE(has(a, "/job/code:ro"));
  EXPECT_EQ(a[a.size() - 2], "r.example/i@sha256:" + std::string(64, 'c'));

  b.Limits.MemMB = 0;  // stays a limit (podman refuses to start such a box), never none
  auto zero = b.containerArgs({"true"});
  auto mem = std::find(zero.begin(), zero.end(), "--memory");
  ASSERT_NE(mem, zero.end());
  EXPECT_EQ(Args(mem, mem + 4), (Args{"--memory", "0m", "--memory-swap", "0m"}));
}

// ---- what this machine can give ------------------------------------------------------------

class FakeCommander : public Commander {
 public:
  bool podman = true;
  std::vector<Args> runs;
  std::function<common::Result<std::string>(const Args&)> answer = [](const Args&) { return std::string(); };
  common::Result<std::string> LookPath(const std::string& name) override {
    if (name == "podman" && podman) return std::string("/usr/bin/podman");
    if (name == "mkfs.ext4") return std::string("/sbin/mkfs.ext4");
    return common::fail("not found");
  }
  common::Result<std::string> Run(const common::ContextPtr&, const std::string& name, const Args& args) override {
    Args all = {name};
    all.insert(all.end(), args.begin(), args.end());
    runs.push_back(all);
    return answer(all);
  }
};

class TierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    marker = fs::temp_directory_path() / ("systemd-marker-" + std::to_string(::getpid()));
    fs::create_directories(marker);
    old_marker = SetSystemdMarker(marker.string());
    fake = std::make_shared<FakeCommander>();
    old_commander = SetCommander(fake);
  }
  void TearDown() override {
    SetSystemdMarker(old_marker);
    SetCommander(old_commander);
    fs::remove_all(marker);
  }
  fs::path marker;
  std::string old_marker;
  std::shared_ptr<FakeCommander> fake;
  std::shared_ptr<Commander> old_commander;
};

TEST_F(TierTest, CanGiveAndTiers) {
  if (::geteuid() != 0) GTEST_SKIP() << "the tiers are given only to a root agent";
  ScopedPath path(std::string(CORVELLA_SOURCE_DIR) + "/testing/standins:/usr/bin:/bin");
  struct Case {
    std::string tier;
    bool podman;
    std::string want;
  } cases[] = {
      {"sandbox", true, ""},
      {"container", true, ""},
      {"container", false, "this machine cannot give the isolation the lease requires: podman was not found"},
      {"vm", true, "this machine cannot give the isolation the lease requires: this agent cannot start a tenant virtual machine"},
      {"jail", true, "this machine cannot give the isolation the lease requires: \"jail\" is not a tier"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.tier);
    fake->podman = c.podman;
    auto st = CanGive(c.tier);
    if (c.want.empty()) EXPECT_TRUE(st.has_value()) << st.error().text;
    else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text, c.want);
      EXPECT_TRUE(st.error().is(kCannotGive));
    }
  }
  fake->podman = true;
  EXPECT_EQ(Tiers(), (Args{"sandbox", "container"}));
  fake->podman = false;
  EXPECT_EQ(Tiers(), (Args{"sandbox"}));

  // Without a running systemd nothing can be boxed, whatever the tier.
  SetSystemdMarker((marker / "absent").string());
  EXPECT_EQ(Tiers(), Args{});
  auto no_systemd = CanGive("sandbox");
  ASSERT_FALSE(no_systemd.has_value());
  EXPECT_EQ(no_systemd.error().text, "this machine cannot isolate a job: systemd is not running on this machine");
  SetSystemdMarker(marker.string());
  {
    ScopedPath empty("/nonexistent");
    auto no_run = CanIsolate();
    ASSERT_FALSE(no_run.has_value());
    EXPECT_EQ(no_run.error().text, "this machine cannot isolate a job: systemd-run was not found");
  }
}

TEST_F(TierTest, NotRootIsReportedFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ScopedPath empty("/nonexistent");  // no systemd-run either
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::seteuid(65534) != 0) ::_exit(2);
    std::string a = CanIsolate().error().text + "\n" + CanGive("vm").error().text;
    (void)!::write(pipefd[1], a.data(), a.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  std::string root = "this machine cannot isolate a job: the agent must run as root to set the box up";
  EXPECT_EQ(got, root + "\n" + root);
}

TEST_F(TierTest, EnsureImageSteps) {
  const std::string digest = "sha256:" + std::string(64, 'd');
  const std::string ref = "reg.example/team/img";
  struct Case {
    std::string name, ref, digest;
    std::function<common::Result<std::string>(const Args&)> answer;
    std::string want;
    size_t runs;
  } cases[] = {
      {"named by a tag", ref, "latest", nullptr,
       "the image could not be verified against its digest: it is not named by a digest", 0},
      {"reference with a tag", ref + ":1", digest, nullptr,
       "the image could not be verified against its digest: it is not named by a digest", 0},
      {"pull fails", ref, digest,
       [](const Args& a) -> common::Result<std::string> {
         if (a[1] == "pull") return common::fail("exit status 125: no registry");
         return std::string();
       },
       "the image could not be verified against its digest: it could not be pulled", 1},
      {"inspect fails", ref, digest,
       [](const Args& a) -> common::Result<std::string> {
         if (a[1] == "image") return common::fail("exit status 125");
         return std::string();
       },
       "the image could not be verified against its digest: it could not be inspected", 2},
      {"another digest", ref, digest, [](const Args&) -> common::Result<std::string> { return std::string("sha256:" + std::string(64, 'e')); },
       "the image could not be verified against its digest: what was pulled has another digest", 2},
      {"the right one", ref, digest, [&](const Args&) -> common::Result<std::string> { return "  " + digest + "\n"; }, "", 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->runs.clear();
    if (c.answer) fake->answer = c.answer;
    auto st = EnsureImage(common::Context::background(), c.ref, c.digest);
    if (c.want.empty()) EXPECT_TRUE(st.has_value()) << st.error().text;
    else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text, c.want);
    }
    ASSERT_EQ(fake->runs.size(), c.runs);
    if (c.runs >= 1) {
      EXPECT_EQ(fake->runs[0], (Args{"podman", "pull", "--quiet", ref + "@" + digest}));
    }
    if (c.runs >= 2) {
      EXPECT_EQ(fake->runs[1], (Args{"podman", "image", "inspect", "--format", "{{.Digest}}", ref + "@" + digest}));
    }
  }
}

TEST_F(TierTest, ContainerRuntime) {
  struct Case {
    bool podman;
    std::function<common::Result<std::string>(const Args&)> answer;
    std::string want;
  } cases[] = {
      {true, [](const Args&) -> common::Result<std::string> { return std::string("podman version 5.2.1"); }, "podman 5.2.1"},
      {true, [](const Args&) -> common::Result<std::string> { return common::fail("exit status 1"); }, "podman"},
      {true, [](const Args&) -> common::Result<std::string> { return std::string(); }, "podman"},
      {false, nullptr, ""},
  };
  for (auto& c : cases) {
    fake->podman = c.podman;
    if (c.answer) fake->answer = c.answer;
    EXPECT_EQ(ContainerRuntime(common::Context::background()), c.want);
  }
}

}  // namespace
}  // namespace corvella_agent::guard
