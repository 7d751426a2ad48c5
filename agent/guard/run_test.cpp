#include "agent/guard/run.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/common/files.h"
#include "agent/common/process.h"
#include "agent/guard/ground.h"
#include "agent/guard/testsupport.h"
#include "testing/signer/signer.h"

namespace corvella_agent::guard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kDevice = "dev-1";
const std::string kVolA = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kVolB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Collects a stream from the job.
struct Capture {
  std::mutex mu;
  std::string text;
  Sink sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      text.append(s);
    };
  }
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(code()); }

  std::string code() const { return dir / "code"; }

  // Writes the entry script (a shell script: the tests run it with "sh") and signs a manifest
  // listing it.
  std::string envelope(const std::string& script, std::function<void(json&)> change = nullptr) {
    std::ofstream(code() + "/main.py") << script;
    json m = {{"v", 2},
              {"job_id", job_id},
              {"lease_id", "lease-7"},
              {"device_id", kDevice},
              {"expires_at", 4'000'000'000},
              {"entry", "main.py"},
              {"files", json::array({{{"name", "main.py"},
                                      {"sha256", hashFile(code() + "/main.py").value()},
                                      {"size", script.size()}}})},
              {"screening", {{"verdict", "pass"}}},
              {"limits", {{"max_seconds", 60}, {"mem_mb", 256}}}};
    if (change) change(m);
    return signer.envelope(m.dump());
  }

  RunOptions options() {
    RunOptions o;
    o.DeviceID = kDevice;
    o.Dir = code();
    o.Interpreter = "sh";
    o.Stdout = out.sink();
    o.Stderr = err.sink();
    o.WaitDelay = std::chrono::milliseconds(2000);
    return o;
  }

  // Folders RunWith makes beside the code folder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    for (auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with(".corvella-work-")) found.push_back(e.path());
    return found;
  }

  TempDir dir{"runwith"};
  // Unique per test process: boxes of tests running at once must not share a unit name.
  std::string job_id = "job-" + std::to_string(::getpid());
  corvella_testing::Signer signer;
  Capture out, err;
  common::ContextPtr ctx = common::Context::background();
};

TEST_F(RunTest, OpenRunExitStatusOutputsAndCollect) {
  std::string seen_work;
  auto o = options();
  o.KeepCode = true;
  o.Collect = [&](const std::string& work) -> common::Status {
    seen_work = work;
    EXPECT_EQ(common::read_file(work + "/result.txt").value_or(""), "done\n");
    return {};
  };
  auto got = RunWith(ctx, envelope("echo out; echo err >&2; echo done > result.txt; exit 3\n"), signer.public_key(), o);
  ASSERT_TRUE(got.manifest.has_value());
  ASSERT_TRUE(got.result.has_value());
  EXPECT_FALSE(got.error.has_value()) << got.error->text;
  EXPECT_EQ(got.result->ExitCode, 3);
  EXPECT_FALSE(got.result->TimedOut);
  EXPECT_FALSE(got.result->Isolated);
  EXPECT_GE(got.result->Seconds, 0.0);
  EXPECT_EQ(out.text, "out\n");
  EXPECT_EQ(err.text, "err\n");
  EXPECT_FALSE(seen_work.empty());
  EXPECT_TRUE(fs::exists(code() + "/main.py"));  // kept
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RunTest, OpenRunEnvironmentIsClean) {
  ScopedEnv secret("CORVELLA_SECRET_TOKEN", "do-not-pass");
  ScopedEnv tmp("TMP", "/tmp");
  ScopedEnv temp("TEMP", std::nullopt);
  auto o = options();
  o.Data = "/srv/data";
  auto got = RunWith(ctx, envelope("env\n"), signer.public_key(), o);
  ASSERT_TRUE(got.result.has_value());
  EXPECT_EQ(got.result->ExitCode, 0);
  std::vector<std::string> lines;
  std::istringstream in(out.text);
  for (std::string l; std::getline(in, l);)
    if (!l.starts_with("PWD=") && !l.starts_with("SHLVL=") && !l.starts_with("_=")) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> want = {"CORVELLA_DATA=/srv/data", "CORVELLA_JOB=" + job_id, "CORVELLA_LEASE=lease-7",
                                   "PATH=" + std::string(std::getenv("PATH")), "PYTHONDONTWRITEBYTECODE=1",
                                   "PYTHONUNBUFFERED=1", "TMP=/tmp"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(fs::exists(code()));  // deleted without KeepCode
}

TEST_F(RunTest, RefusalsMakeNothing) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string key;  // empty: the signer's
    bool isolate;
    std::string want;
    bool manifest;
  } cases[] = {
      {"container in the open", [](json& m) {
         m["isolation"] = "container";
         m["image"] = {{"reference", "reg.example/i"}, {"digest", "sha256:" + std::string(64, 'a')}};
       },
       "", false,
       "this machine cannot give the isolation the lease requires: a job that requires \"container\" cannot be run in the open",
       true},
      {"vm in the open", [](json& m) { m["isolation"] = "vm"; }, "", false,
       "this machine cannot give the isolation the lease requires: a job that requires \"vm\" cannot be run in the open", true},
      {"wrong key", nullptr, std::string(32, 'k'), false, "manifest is not signed by the server", false},
      {"files changed", [](json& m) { m["files"][0]["size"] = 1; }, "", false,
       "job files do not match the manifest: \"main.py\" has size 5, manifest says 1", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    o.Isolate = c.isolate;
    auto got = RunWith(ctx, envelope("true\n", c.change), c.key.empty() ? signer.public_key() : c.key, o);
    EXPECT_EQ(got.manifest.has_value(), c.manifest);
    EXPECT_FALSE(got.result.has_value());
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->text, c.want);
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(fs::exists(code() + "/main.py"));  // refused before the code folder is given up
  }
}

TEST_F(RunTest, TimeLimitEndsTheJob) {
  auto o = options();
  bool collected = false, stopped = false;
  o.Collect = [&](const std::string&) -> common::Status {
    collected = true;
    return {};
  };
  o.Watch = [&](const std::string&) { return std::function<void()>([&] { stopped = true; }); };
  auto got = RunWith(ctx, envelope("echo started; exec sleep 30\n",
                                   [](json& m) { m["limits"]["max_seconds"] = 1; }),
                     signer.public_key(), o);
  ASSERT_TRUE(got.result.has_value());
  EXPECT_TRUE(got.result->TimedOut);
  EXPECT_EQ(got.result->ExitCode, -1);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->text, "job reached its time limit");
  EXPECT_FALSE(collected);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(out.text, "started\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RunTest, CancellationIsANormalEnd) {
  auto caller = common::Context::with_cancel(ctx);
  auto o = options();
  int collected = 0;
  o.Collect = [&](const std::string&) -> common::Status {
    ++collected;
    return {};
  };
  std::thread canceller([&] {
    // Cancel once the job has started.
    for (int i = 0; i < 1000 && [&] {
           std::lock_guard lock(out.mu);
           return out.text.empty();
         }();
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    caller->cancel();
  });
  auto got = RunWith(caller, envelope("echo up; exec sleep 30\n"), signer.public_key(), o);
  canceller.join();
  ASSERT_TRUE(got.result.has_value());
  EXPECT_FALSE(got.result->TimedOut);
  EXPECT_EQ(got.result->ExitCode, -1);
  EXPECT_FALSE(got.error.has_value()) << got.error->text;
  EXPECT_EQ(collected, 1);
}

TEST_F(RunTest, MissingInterpreter) {
  auto o = options();
  o.Interpreter = "/nonexistent/python3";
  auto got = RunWith(ctx, envelope("true\n"), signer.public_key(), o);
  ASSERT_TRUE(got.result.has_value());
  EXPECT_EQ(got.result->ExitCode, -1);
  ASSERT_TRUE(got.error.has_value());
  EXPECT_NE(got.error->text.find("/nonexistent/python3"), std::string::npos) << got.error->text;
  EXPECT_FALSE(fs::exists(code()));
  EXPECT_TRUE(leftovers().empty());
}

class RunMountTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (auto why = testing::MountUnavailable()) GTEST_SKIP() << "no loop mounts: " << *why;
  }
  ScopedEnv volumes{"CORVELLA_VOLUMES_DIR", dir / "volumes"};
};

TEST_F(RunMountTest, OpenRunSeesVolumesAndKeepsThem) {
  auto with_volumes = [](json& m) {
    m["volumes"] = json::array({{{"id", kVolA}, {"name", "a"}, {"size_mb", 1}}, {{"id", kVolB}, {"name", "b"}, {"size_mb", 1}}});
  };
  auto o = options();
  o.KeepCode = true;
  auto first = RunWith(ctx, envelope("ls \"$CORVELLA_VOLUMES\"; echo kept > \"$CORVELLA_VOLUMES/a/note\"\n", with_volumes),
                       signer.public_key(), o);
  ASSERT_TRUE(first.result.has_value()) << (first.error ? first.error->text : "");
  EXPECT_EQ(first.result->ExitCode, 0) << err.text;
  EXPECT_EQ(out.text, "a\nb\n");
  EXPECT_FALSE(isMounted(volumeMount(kVolA)));

  out.text.clear();
  auto second = RunWith(ctx, envelope("cat \"$CORVELLA_VOLUMES/a/note\"\n", with_volumes), signer.public_key(), o);
  ASSERT_TRUE(second.result.has_value());
  EXPECT_EQ(out.text, "kept\n");
  EXPECT_TRUE(*DeleteVolume(kVolA));
  EXPECT_TRUE(*DeleteVolume(kVolB));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RunMountTest, WritingPastTheDiskLimitFails) {
  auto o = options();
  std::string work;
  o.Watch = [&](const std::string& w) {
    work = w;
    return std::function<void()>();
  };
  auto got = RunWith(ctx, envelope("dd if=/dev/zero of=big bs=1M count=8 2>/dev/null || exit 7\n",
                                   [](json& m) { m["limits"]["disk_mb"] = 2; }),
                     signer.public_key(), o);
  ASSERT_TRUE(got.result.has_value());
  EXPECT_EQ(got.result->ExitCode, 7);
  EXPECT_FALSE(isMounted(work));
  EXPECT_TRUE(leftovers().empty());
}

// The transient-unit tier through the stand-in systemd-run (systemd cannot start units here).
class RunUnitTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "the box is set up only by a root agent";
    fs::create_directories(dir / "systemd");
    old_marker = SetSystemdMarker(dir / "systemd");
  }
  void TearDown() override {
    if (!old_marker.empty()) SetSystemdMarker(old_marker);
  }
  std::vector<std::vector<std::string>> recorded() {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) calls.push_back(json::parse(line).get<std::vector<std::string>>());
    return calls;
  }
  std::string old_marker;
  std::string log = dir / "standin.log";
  ScopedEnv path{"PATH", testing::StandinsDir() + ":" + std::getenv("PATH")};
  ScopedEnv record{"CORVELLA_STANDIN_LOG", log};
};

TEST_F(RunUnitTest, BoxedJobRunsAsATransientUnit) {
  auto o = options();
  o.Isolate = true;
  auto got = RunWith(ctx, envelope("echo \"$HOME $CORVELLA_JOB\"; echo w > /job/work/f; exit 4\n"),
                     signer.public_key(), o);
  ASSERT_TRUE(got.result.has_value()) << (got.error ? got.error->text : "");
  EXPECT_EQ(got.result->ExitCode, 4) << err.text;
  EXPECT_TRUE(got.result->Isolated);
  auto calls = recorded();
  ASSERT_EQ(calls.size(), 1u);
  auto& args = calls[0];
  EXPECT_EQ(args[0], "systemd-run");
  EXPECT_TRUE(std::find(args.begin(), args.end(), "--unit=corvella-job-" + job_id) != args.end());
  EXPECT_TRUE(std::find(args.begin(), args.end(), "MemoryMax=256M") != args.end());
  EXPECT_TRUE(std::find(args.begin(), args.end(), "PrivateNetwork=yes") != args.end());
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{"--", "sh", "/job/code/main.py"}));
  // The stand-in maps /job/work onto the host's work folder.
  EXPECT_NE(out.text.find(" " + job_id), std::string::npos) << out.text;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RunUnitTest, TimeLimitStopsTheUnit) {
  auto o = options();
  o.Isolate = true;
  auto got = RunWith(ctx, envelope("exec sleep 30\n", [](json& m) { m["limits"]["max_seconds"] = 1; }),
                     signer.public_key(), o);
  ASSERT_TRUE(got.result.has_value());
  EXPECT_TRUE(got.result->TimedOut);
  // The unit is stopped last. (On a busy machine the stand-in systemd-run may be stopped before it
  // has written its own line.)
  auto calls = recorded();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"systemctl", "stop", "corvella-job-" + job_id}));
}

TEST_F(RunUnitTest, NoSystemdRefusesBoxedJobs) {
  SetSystemdMarker(dir / "absent");
  auto o = options();
  o.Isolate = true;
  auto got = RunWith(ctx, envelope("true\n"), signer.public_key(), o);
  EXPECT_FALSE(got.result.has_value());
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->text, "this machine cannot isolate a job: systemd is not running on this machine");
  EXPECT_TRUE(recorded().empty());
}

// The container tier with the real podman and an image made here.
class RunContainerTest : public RunUnitTest {
 protected:
  void SetUp() override {
    RunUnitTest::SetUp();
    if (IsSkipped()) return;
    auto made = testing::MakeTestImage();
    if (!made) GTEST_SKIP() << "no container image: " << made.error().text;
    image = *made;
    old_commander = SetCommander(std::make_shared<testing::LocalImages>());
  }
  void TearDown() override {
    if (old_commander) SetCommander(old_commander);
    RunUnitTest::TearDown();
  }
  static void TearDownTestSuite() {
    if (auto made = testing::MakeTestImage()) made->Remove();
  }
  std::function<void(json&)> container(const std::string& digest) {
    return [this, digest](json& m) {
      m["isolation"] = "container";
      m["image"] = {{"reference", image.reference}, {"digest", digest}};
    };
  }
  testing::TestImage image;
  std::shared_ptr<Commander> old_commander;
};

TEST_F(RunContainerTest, BoxedJobRunsInAContainer) {
  auto o = options();
  o.Isolate = true;
  std::string seen;
  o.Collect = [&](const std::string& work) -> common::Status {
    seen = common::read_file(work + "/out.txt").value_or("");
    return {};
  };
  auto got = RunWith(ctx,
                     envelope("id -u; ls /sys/class/net; echo \"$CORVELLA_JOB\" > /job/work/out.txt; "
                              "touch /job/code/x 2>/dev/null || echo code is read-only; exit 5\n",
                              container(image.digest)),
                     signer.public_key(), o);
  ASSERT_TRUE(got.result.has_value()) << (got.error ? got.error->text : "");
  EXPECT_FALSE(got.error.has_value()) << got.error->text;
  EXPECT_EQ(got.result->ExitCode, 5) << err.text;
  EXPECT_EQ(out.text, "65534\nlo\ncode is read-only\n");  // no network but the loopback
  EXPECT_EQ(seen, job_id + "\n");
  EXPECT_TRUE(leftovers().empty());
  auto ps = common::run(common::Command{{"podman", "ps", "-a", "--format", "{{.Names}}"}}, ctx);
  ASSERT_TRUE(ps.has_value());
  EXPECT_EQ(ps->out.find("corvella-job-" + job_id), std::string::npos);
}

TEST_F(RunContainerTest, WrongDigestIsRefused) {
  auto o = options();
  o.Isolate = true;
  auto got = RunWith(ctx, envelope("true\n", container("sha256:" + std::string(64, '0'))), signer.public_key(), o);
  EXPECT_FALSE(got.result.has_value());
  ASSERT_TRUE(got.error.has_value());
  EXPECT_TRUE(got.error->is(kImageUnverified)) << got.error->text;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RunContainerTest, TimeLimitRemovesTheContainer) {
  auto o = options();
  o.Isolate = true;
  auto got = RunWith(ctx, envelope("exec sleep 30\n", [&](json& m) {
                       container(image.digest)(m);
                       m["limits"]["max_seconds"] = 1;
                     }),
                     signer.public_key(), o);
  ASSERT_TRUE(got.result.has_value());
  EXPECT_TRUE(got.result->TimedOut);
  // When the limit struck while podman was still creating the container, the container's own
  // clean-up (its --timeout, then --rm) removes it shortly after.
  std::string names;
  for (int i = 0; i < 120; ++i) {
    auto ps = common::run(common::Command{{"podman", "ps", "-a", "--format", "{{.Names}}"}}, ctx);
    ASSERT_TRUE(ps.has_value());
    names = ps->out;
    if (names.find("corvella-job-" + job_id) == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(names.find("corvella-job-" + job_id), std::string::npos) << names;
}

// The real pull: the image comes from a registry on loopback, by its digest.
TEST_F(RunUnitTest, ImagePulledByDigest) {
  testing::TestRegistry registry;
  if (!registry.unavailable().empty()) GTEST_SKIP() << "no registry: " << registry.unavailable();
  auto ensured = EnsureImage(ctx, registry.reference(), registry.digest());
  ASSERT_TRUE(ensured.has_value()) << ensured.error().text;
  std::string other = "sha256:" + std::string(64, '0');
  auto wrong = EnsureImage(ctx, registry.reference(), other);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text, "the image could not be verified against its digest: it could not be pulled");

  auto o = options();
  o.Isolate = true;
  auto got = RunWith(ctx, envelope("echo pulled; exit 2\n", [&](json& m) {
                       m["isolation"] = "container";
                       m["image"] = {{"reference", registry.reference()}, {"digest", registry.digest()}};
                     }),
                     signer.public_key(), o);
  ASSERT_TRUE(got.result.has_value()) << (got.error ? got.error->text : "");
  EXPECT_EQ(got.result->ExitCode, 2) << err.text;
  EXPECT_EQ(out.text, "pulled\n");
}

}  // namespace
}  // namespace corvella_agent::guard
