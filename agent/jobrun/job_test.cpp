// Jobs from the envelope to the posted result, run in the real box: a container from a local image
// where the job asks for one, the transient unit through the systemd-run stand-in otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/common/files.h"
#include "agent/guard/box.h"
#include "agent/guard/ground.h"
#include "agent/guard/testsupport.h"
#include "agent/jobrun/internal.h"
#include "agent/jobrun/jobrun.h"
#include "testing/double/device_jobs.h"
#include "testing/signer/signer.h"

namespace fs = std::filesystem;
using namespace corvella_agent;
using namespace std::chrono_literals;
using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::JobHost;
using corvella_testing::ServiceDouble;
using corvella_testing::Signer;
namespace gt = corvella_agent::guard::testing;

namespace {

const std::string kToken = "devtok-77aa0b1c2d3e";
// Job ids name the box (unit or container): unique to this test process.
std::string job_id(const std::string& name) { return name + "-" + std::to_string(::getpid()); }

const std::string kLogMarker = "\n[the rest of the output was left out]\n";

std::string sha256_hex(std::string_view bytes) {
  jobrun::internal::Sha256 s;
  s.update(bytes);
  return s.hex_digest();
}

std::string base64_decode(const std::string& text) {
  auto d = guard::DecodeBase64(text);
  return d ? *d : "<not base64>";
}

class JobRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "jobs run only in the box, which needs root";
    marker = std::make_unique<gt::TempDir>("systemd");
    old_marker = guard::SetSystemdMarker(marker->path());
    const char* path = std::getenv("PATH");
    env_path = std::make_unique<gt::ScopedEnv>("PATH", gt::StandinsDir() + ":" + (path ? path : "/usr/bin:/bin"));
    memory = std::make_unique<gt::TempDir>("memory");
    std::ofstream(memory->path() + "/mounts") << "tmpfs " << memory->path() << " tmpfs rw 0 0\n";

    runner.Server = d.base_url();
    runner.DeviceID = "dev-1";
    runner.Token = kToken;
    runner.SetServerKey(signer.public_key_hex());
    // The system's interpreter: the box reaches it without binding anything of a home folder.
    runner.Interpreter = "/usr/bin/python3";
    runner.MemoryRoot = memory->path();
    runner.MountsFile = memory->path() + "/mounts";
    runner.CheckpointEvery = 1h;  // the last look hands everything in
    runner.Times.retry_step = 1ms;
    runner.Times.settle = 0ms;
    runner.Logf = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
  }
  void TearDown() override {
    if (marker) guard::SetSystemdMarker(old_marker);
  }

  // A signed manifest for `job` with these code files and data files.
  std::string envelope(const std::string& job, const std::map<std::string, std::string>& files,
                       const std::map<std::string, std::string>& data, nlohmann::json extra = {}) {
    nlohmann::json f = nlohmann::json::array(), dl = nlohmann::json::array();
    for (auto& [name, bytes] : files) {
      f.push_back({{"name", name}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}});
      host.file(job, name, bytes);
    }
    for (auto& [p, bytes] : data) {
      dl.push_back({{"path", p}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}});
      host.data(job, p, bytes);
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::json m = {{"v", 2},
                        {"job_id", job},
                        {"lease_id", "lease-1"},
                        {"device_id", "dev-1"},
                        {"issued_at", now},
                        {"expires_at", now + 3600},
                        {"entry", "main.py"},
                        {"files", f},
                        {"data", dl},
                        {"screening", {{"verdict", "pass"}}},
                        {"limits", {{"max_seconds", 120}, {"mem_mb", 256}, {"network", false}}}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return signer.envelope(m.dump());
  }

  // The one result posted for `job`.
  nlohmann::json result(const std::string& job) {
    auto got = d.requests_to(host.jobs_path(job, "result"));
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return {};
    EXPECT_EQ(got[0].header("authorization"), "Bearer " + kToken);
    return nlohmann::json::parse(got[0].body);
  }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(mu);
    return logs;
  }

  ServiceDouble d;
  JobHost host{d, kToken};
  Signer signer;
  jobrun::Runner runner;
  std::unique_ptr<gt::TempDir> marker, memory;
  std::unique_ptr<gt::ScopedEnv> env_path;
  std::string old_marker;
  std::mutex mu;
  std::vector<std::string> logs;
};

// The whole road in a real container: code and data fetched, the data read through the box's
// bind, a log over its cap, outputs over their limits, checkpoints by both paths, the exit code.
TEST_F(JobRun, ContainerJobFromEnvelopeToResult) {
  const std::string job = job_id("job-c");
  auto image = gt::MakeTestImage();
  if (!image) GTEST_SKIP() << "no container image for the test: " << image.error().text;
  auto old_commander = guard::SetCommander(std::make_shared<gt::LocalImages>());
  struct Restore {
    std::shared_ptr<guard::Commander> c;
    gt::TestImage image;
    ~Restore() {
      guard::SetCommander(c);
      image.Remove();
    }
  } restore{old_commander, *image};

  // The image's "python3" runs its script with the busybox shell.
  const std::string script = R"(echo "job $CORVELLA_JOB starts"
cat /job/data/train/a.csv > copy.csv
cat /job/code/helper.txt > helper-copy.txt
dd if=/dev/zero of=ckpt-1.pt bs=1024 count=3 2>/dev/null
dd if=/dev/zero of=ckpt-2.pt bs=1048576 count=4 2>/dev/null
dd if=/dev/zero of=z-big.bin bs=1048576 count=5 2>/dev/null
i=0
while [ $i -lt 25 ]; do echo "output $i" > "out-$((100 + i)).txt"; i=$((i + 1)); done
i=0
while [ $i -lt 3000 ]; do echo "line $i of a long log that goes on and on and on and on and on and on and on and on"; i=$((i + 1)); done
echo "to stderr" >&2
exit 3
)";
  const std::string csv = "a,b\n1,2\n";
  auto env = envelope(job, {{"main.py", script}, {"helper.txt", "helping\n"}}, {{"train/a.csv", csv}},
                      {{"isolation", "container"},
                       {"image", {{"reference", image->reference}, {"digest", image->digest}}}});
  auto ctx = common::Context::background();
  runner.Run(ctx, job, env);

  auto r = result(job);
  ASSERT_FALSE(r.is_null());
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_GT(r["seconds"].get<double>(), 0);
  EXPECT_FALSE(r.contains("timed_out"));

  std::string log = r["log"];
  EXPECT_TRUE(log.starts_with("job " + job + " starts\nline 0 of a long log")) << log.substr(0, 100);
  EXPECT_TRUE(log.ends_with(kLogMarker));
  EXPECT_EQ(log.size(), 204'800 + kLogMarker.size());

  // Outputs: the copies first, then the first of the 25 small files until 20 are taken; the
  // checkpoints and the 5 MiB file are not among them.
  std::map<std::string, std::string> outs;
  std::vector<std::string> names;
  for (auto& o : r["outputs"]) {
    names.push_back(o["name"]);
    outs[o["name"]] = base64_decode(o["content"]);
  }
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names[0], "copy.csv");
  EXPECT_EQ(names[1], "helper-copy.txt");
  EXPECT_EQ(names[2], "out-100.txt");
  EXPECT_EQ(names[19], "out-117.txt");
  EXPECT_EQ(outs["copy.csv"], csv);
  EXPECT_EQ(outs["helper-copy.txt"], "helping\n");
  EXPECT_EQ(outs["out-100.txt"], "output 0\n");

  auto cps = host.checkpoints();
  ASSERT_EQ(cps.size(), 2u);
  EXPECT_EQ(cps[0].name, "ckpt-1.pt");
  EXPECT_FALSE(cps[0].uploaded);
  EXPECT_TRUE(cps[0].content == std::string(3072, '\0'));
  EXPECT_EQ(cps[1].name, "ckpt-2.pt");
  EXPECT_TRUE(cps[1].uploaded);
  EXPECT_TRUE(cps[1].stored);
  EXPECT_EQ(cps[1].sha256, sha256_hex(std::string(4 << 20, '\0')));
  EXPECT_EQ(cps[1].content.size(), size_t(4 << 20));

  EXPECT_EQ(host.leaks(), 0);
  EXPECT_EQ(log_lines().back(), "job " + job + " ended with exit code 3 after " +
                                    [&] {
                                      char s[32];
                                      std::snprintf(s, sizeof s, "%.1f", r["seconds"].get<double>());
                                      return std::string(s);
                                    }() + " s");
  // Nothing of the job is left in the memory folder or the temporary folder.
  int left = 0;
  for (auto& e : fs::directory_iterator(memory->path())) left += e.path().filename() != "mounts";
  EXPECT_EQ(left, 0);
}

// The transient-unit tier through the systemd-run stand-in, which runs the job on this machine.
TEST_F(JobRun, SandboxJobThroughTheTransientUnit) {
  const std::string job = job_id("job-s");
  auto log = std::make_unique<gt::TempDir>("standin");
  gt::ScopedEnv standin_log("CORVELLA_STANDIN_LOG", log->path() + "/argv");
  const std::string script = R"(import os, sys
print("hello from", os.environ["CORVELLA_JOB"])
open("result.txt", "w").write("42\n")
open("ckpt-9.pt", "w").write("weights")
sys.exit(0)
)";
  auto env = envelope(job, {{"main.py", script}}, {{"set/x.bin", "xyz"}});
  runner.Run(common::Context::background(), job, env);

  auto r = result(job);
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["log"], "hello from " + job + "\n");
  ASSERT_EQ(r["outputs"].size(), 1u);
  EXPECT_EQ(r["outputs"][0]["name"], "result.txt");
  EXPECT_EQ(base64_decode(r["outputs"][0]["content"]), "42\n");
  ASSERT_EQ(host.checkpoints().size(), 1u);
  EXPECT_EQ(host.checkpoints()[0].content, "weights");

  // The data folder was bound read-only at /job/data from a private holder in memory.
  auto argv = common::read_file(log->path() + "/argv");
  ASSERT_TRUE(argv);
  auto pos = argv->find("BindReadOnlyPaths=" + memory->path() + "/corvella-data-");
  ASSERT_NE(pos, std::string::npos) << *argv;
  EXPECT_NE(argv->find("/data:/job/data", pos), std::string::npos) << *argv;
}

TEST_F(JobRun, TimeLimitIsReportedWithoutAnError) {
  const std::string job = job_id("job-t");
  const std::string script =
      "import time\nopen('early.txt', 'w').write('x')\nprint('waiting', flush=True)\ntime.sleep(60)\n";
  auto env = envelope(job, {{"main.py", script}}, {},
                      {{"limits", {{"max_seconds", 1}, {"mem_mb", 64}, {"network", false}}}});
  // A job without data files runs on a machine that has no memory-only folder.
  std::ofstream(runner.MountsFile) << "/dev/sda1 / ext4 rw 0 0\n";
  runner.Run(common::Context::background(), job, env);
  auto r = result(job);
  EXPECT_EQ(r["timed_out"], true) << r.dump();
  EXPECT_FALSE(r.contains("error"));
  EXPECT_FALSE(r.contains("outputs"));  // outputs are not gathered after the time limit
}

// Jobs that never run: each posts an error-only result and downloads what it got to only.
TEST_F(JobRun, JobsThatCannotRunPostOnlyTheError) {
  auto good = [&](const std::string& job) {
    return envelope(job, {{"main.py", "print(1)\n"}}, {{"d/x.bin", "xyz"}});
  };
  const std::string pinned = signer.public_key_hex();
  const std::string no_key = "this agent does not hold the server's signing key; enroll again";
  struct Case {
    std::string name, job, envelope, key, mounts, want;
  } cases[] = {
      {"no key", "j1", good("j1"), "", "", no_key},
      {"key not hex", "j2", good("j2"), std::string(64, 'z'), "", no_key},
      {"short key", "j3", good("j3"), pinned.substr(2), "", no_key},
      {"another key", "j4", good("j4"), Signer().public_key_hex(), "",
       "the manifest was refused: manifest is not signed by the server"},
      {"another job", "j5", good("j6"), pinned, "", "the manifest is for another job"},
      {"no memory folder", "j7", good("j7"), pinned, "/dev/sda1 / ext4 rw 0 0\n",
       "this machine has no memory-only folder to hold training data in"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner.SetServerKey(c.key);
    if (!c.mounts.empty()) std::ofstream(runner.MountsFile) << c.mounts;
    runner.Run(common::Context::background(), c.job, c.envelope);
    auto r = result(c.job);
    EXPECT_EQ(r, nlohmann::json({{"error", c.want}}));
    EXPECT_EQ(log_lines().back(), "job " + c.job + " could not be run: " + c.want);
    std::ofstream(runner.MountsFile) << "tmpfs " << memory->path() << " tmpfs rw 0 0\n";
  }
  // A missing code file stops the job before its data is fetched.
  runner.SetServerKey(signer.public_key_hex());
  auto env = good("j8");
  d.route("GET", host.jobs_path("j8", "files/main.py"), [](const HttpRequest&) {
    return HttpResponse::json(404, "{}");
  });
  runner.Run(common::Context::background(), "j8", env);
  EXPECT_EQ(result("j8"), nlohmann::json({{"error", "file main.py could not be fetched: the server answered 404"}}));
  EXPECT_TRUE(d.requests_to(host.jobs_path("j8", "data")).empty());
  // A data file that is not the one named.
  host.data("j9", "d/x.bin", "xy");
  runner.Run(common::Context::background(), "j9",
             envelope("j9", {{"main.py", "print(1)\n"}}, {},
                      {{"data", {{{"path", "d/x.bin"}, {"sha256", sha256_hex("xyz")}, {"size", 3}}}}}));
  EXPECT_EQ(result("j9"), nlohmann::json({{"error",
                                           "data file d/x.bin could not be made ready: it is not the file "
                                           "the manifest names"}}));
}

// A link that drops while the job runs stops the job; its result is still posted.
TEST_F(JobRun, ResultPostedEvenWhenTheConnectionDropped) {
  const std::string job = job_id("job-x");
  const std::string script =
      "open('ckpt-1.pt', 'w').write('early')\nimport time\ntime.sleep(60)\n";
  auto env = envelope(job, {{"main.py", script}}, {});
  auto ctx = common::Context::with_cancel(common::Context::background());
  runner.CheckpointEvery = 10ms;
  // The first checkpoint shows the job is running: then the connection drops.
  d.route("POST", host.jobs_path(job, "checkpoints"), [&](const HttpRequest&) {
    ctx->cancel();
    return HttpResponse::json(200, R"({"kept":true})");
  });
  runner.Run(ctx, job, env);
  auto r = result(job);
  EXPECT_TRUE(r.contains("exit_code")) << r.dump();
  EXPECT_FALSE(r.contains("timed_out"));
  EXPECT_FALSE(r.contains("error"));
}

}  // namespace
