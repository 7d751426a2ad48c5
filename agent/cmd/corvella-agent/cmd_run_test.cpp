// `run` end to end on signed manifests, in-process and through the program.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <csignal>

#include "agent/cmd/corvella-agent/cli.h"
#include "agent/common/files.h"
#include "agent/common/process.h"
#include "agent/guard/ground.h"
#include "agent/guard/manifest.h"
#include "agent/guard/testsupport.h"
#include "testing/signer/signer.h"

namespace corvella_agent::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using guard::testing::ScopedEnv;
using guard::testing::TempDir;

class CmdRunTest : public ::testing::Test {
 protected:
  // Writes the job (a shell script run with "sh") and its signed manifest; gives the manifest path.
  std::string job(const std::string& script, int64_t max_seconds = 60, int64_t disk_mb = 0,
                  std::function<void(json&)> change = nullptr) {
    fs::create_directories(dir / "code");
    std::ofstream(dir / "code/main.py") << script;
    json m = {{"v", 2},
              {"job_id", "hand-1"},
              {"lease_id", "lease-1"},
              {"device_id", "dev-9"},
              {"expires_at", 4'000'000'000},
              {"entry", "main.py"},
              {"files", json::array({{{"name", "main.py"},
                                      {"sha256", guard::hashFile(dir / "code/main.py").value()},
                                      {"size", script.size()}}})},
              {"screening", {{"verdict", "pass"}}},
              {"limits", {{"max_seconds", max_seconds}, {"mem_mb", 128}, {"disk_mb", disk_mb}}}};
    if (change) change(m);
    std::ofstream(dir / "manifest.json") << signer.envelope(m.dump());
    return dir / "manifest.json";
  }

  int run(std::vector<std::string> extra, bool open = true) {
    std::vector<std::string> args = {"run", "--manifest", dir / "manifest.json", "--dir", dir / "code",
                                     "--device", "dev-9", "--server-key", signer.public_key_hex(), "--python", "sh"};
    if (open) args.push_back("--no-isolation");
    args.insert(args.end(), extra.begin(), extra.end());
    out.str("");
    err.str("");
    return main(args, Io{out, err});
  }

  // Nothing under the test's folder may be mounted afterwards.
  void expect_nothing_mounted() {
    std::ifstream mounts("/proc/mounts");
    for (std::string line; std::getline(mounts, line);) EXPECT_EQ(line.find(dir.path()), std::string::npos) << line;
  }

  TempDir dir{"cmdrun"};
  corvella_testing::Signer signer;
  std::ostringstream out, err;
};

TEST_F(CmdRunTest, ExitCodePassesThrough) {
  job("echo hello; echo oops >&2; exit 3\n");
  EXPECT_EQ(run({}), 3);
  EXPECT_EQ(out.str(), "hello\n");
  EXPECT_TRUE(std::regex_match(err.str(), std::regex("oops\ncorvella-agent: exit 3 after [0-9]+\\.[0-9] s\n")))
      << err.str();
  EXPECT_FALSE(fs::exists(dir / "code"));
}

TEST_F(CmdRunTest, KeepCode) {
  job("exit 0\n");
  EXPECT_EQ(run({"--keep-code"}), 0);
  EXPECT_TRUE(fs::exists(dir / "code/main.py"));
}

TEST_F(CmdRunTest, TimeLimitExits124) {
  job("echo start; exec sleep 30\n", 1);
  EXPECT_EQ(run({}), 124);
  EXPECT_TRUE(std::regex_match(
      err.str(), std::regex("corvella-agent: job reached its time limit\ncorvella-agent: exit -1 after [0-9]+\\.[0-9] s\n")))
      << err.str();
}

TEST_F(CmdRunTest, Refusals) {
  job("exit 0\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"key not hex", {"--server-key", "zz"}, "corvella-agent: server key is not hex\n"},
      {"empty key", {"--server-key", ""}, "corvella-agent: refused: manifest is not signed by the server\n"},
      {"another key", {"--server-key", std::string(64, 'a')}, "corvella-agent: refused: manifest is not signed by the server\n"},
      {"another device", {"--device", "dev-8"}, "corvella-agent: refused: manifest is for another device\n"},
      {"no manifest", {"--manifest", dir / "none.json"}, ""},
      {"no device and no identity", {"--device", "", "--identity", dir / "none/agent.json"}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.args), 1);
    EXPECT_EQ(out.str(), "");
    if (!c.want.empty()) {
      EXPECT_EQ(err.str(), c.want);
    }
  }
  EXPECT_TRUE(err.str().starts_with("corvella-agent: no --device given and no saved identity: ")) << err.str();
  run({"--manifest", dir / "none.json"});
  EXPECT_TRUE(err.str().starts_with("corvella-agent: cannot read the manifest: ")) << err.str();
  EXPECT_TRUE(fs::exists(dir / "code/main.py"));  // refused: the code stays
}

TEST_F(CmdRunTest, ProgramWithDiskLimitLeavesNothingMounted) {
  if (auto why = guard::testing::MountUnavailable()) GTEST_SKIP() << "no loop mounts: " << *why;
  job("dd if=/dev/zero of=big bs=1M count=4 2>/dev/null && echo fitted || echo full; exit 9\n", 60, 1);
  common::Command c;
  c.argv = {CORVELLA_AGENT_BIN, "run", "--manifest", dir / "manifest.json", "--dir", dir / "code", "--device", "dev-9",
            "--server-key", signer.public_key_hex(), "--python", "sh", "--no-isolation"};
  auto got = common::run(c, common::Context::background(), std::chrono::seconds(60));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->exit_code, 9);
  EXPECT_EQ(got->out, "full\n");
  expect_nothing_mounted();
}

// An interrupted hand run stops the job and gives its scratch space back before it ends.
TEST_F(CmdRunTest, SignalStopsTheJobAndCleansUp) {
  if (auto why = guard::testing::MountUnavailable()) GTEST_SKIP() << "no loop mounts: " << *why;
  job("echo started; exec sleep 300\n", 600, 1);
  common::Command c;
  c.argv = {CORVELLA_AGENT_BIN, "run", "--manifest", dir / "manifest.json", "--dir", dir / "code", "--device", "dev-9",
            "--server-key", signer.public_key_hex(), "--python", "sh", "--no-isolation"};
  c.capture_stderr = false;
  auto proc = common::Process::start(c);
  ASSERT_TRUE(proc.has_value()) << proc.error().text;
  std::string seen;
  char buf[256];
  while (seen.find("started\n") == std::string::npos) {
    ssize_t n = ::read(proc->stdout_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the job did not start";
    seen.append(buf, static_cast<size_t>(n));
  }
  ::kill(proc->pid(), SIGTERM);
  int status = proc->wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal instead of cleaning up";
  EXPECT_EQ(WEXITSTATUS(status), 255);  // the job was killed: exit code -1
  expect_nothing_mounted();
  EXPECT_FALSE(fs::exists(dir / "code"));
  for (auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".corvella-work-")) << e.path();
}

TEST_F(CmdRunTest, BoxedThroughTheTransientUnit) {
  if (::geteuid() != 0) GTEST_SKIP() << "the box is set up only by a root agent";
  if (auto why = guard::testing::MountUnavailable()) GTEST_SKIP() << "no loop mounts: " << *why;
  fs::create_directories(dir / "systemd");
  auto old = guard::SetSystemdMarker(dir / "systemd");
  ScopedEnv path("PATH", guard::testing::StandinsDir() + ":" + std::getenv("PATH"));
  job("echo boxed in \"$PWD\"; exit 6\n", 60, 1);
  int status = run({}, /*open=*/false);
  guard::SetSystemdMarker(old);
  EXPECT_EQ(status, 6) << err.str();
  EXPECT_TRUE(out.str().starts_with("boxed in ")) << out.str();
  expect_nothing_mounted();
}

TEST_F(CmdRunTest, BoxedInAContainer) {
  if (::geteuid() != 0) GTEST_SKIP() << "the box is set up only by a root agent";
  auto image = guard::testing::MakeTestImage();
  if (!image) GTEST_SKIP() << "no container image: " << image.error().text;
  fs::create_directories(dir / "systemd");
  auto old_marker = guard::SetSystemdMarker(dir / "systemd");
  auto old_commander = guard::SetCommander(std::make_shared<guard::testing::LocalImages>());
  job("echo in the box; ls /sys/class/net; exit 8\n", 60, 1, [&](json& m) {
    m["job_id"] = "hand-" + std::to_string(::getpid());
    m["isolation"] = "container";
    m["image"] = {{"reference", image->reference}, {"digest", image->digest}};
  });
  int status = run({}, /*open=*/false);
  guard::SetCommander(old_commander);
  guard::SetSystemdMarker(old_marker);
  EXPECT_EQ(status, 8) << err.str();
  EXPECT_EQ(out.str(), "in the box\nlo\n");
  expect_nothing_mounted();
  auto ps = common::run(common::Command{{"podman", "ps", "-a", "--format", "{{.Names}}"}}, common::Context::background());
  ASSERT_TRUE(ps.has_value());
  EXPECT_EQ(ps->out.find("corvella-job-hand-" + std::to_string(::getpid())), std::string::npos) << ps->out;
}

}  // namespace
}  // namespace corvella_agent::cli
