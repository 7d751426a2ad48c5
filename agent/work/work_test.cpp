#include "agent/work/work.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/evp.h>
#include <optional>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "agent/common/process.h"

namespace corvella_agent::work {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kStandins = CORVELLA_STANDINS;

common::ContextPtr bg() { return common::Context::background(); }

// SHA-256 repeated `rounds` times, worked out here with OpenSSL's EVP interface.
std::string repeated_sha256(std::string value, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(value.data(), value.size(), md, &n, EVP_sha256(), nullptr);
    value.assign(reinterpret_cast<char*>(md), n);
  }
  std::string hex;
  char two[3];
  for (unsigned char c : value) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return hex;
}

TEST(CpuHash, DigestsForKnownInputs) {
  struct Case {
    std::string seed;
    int rounds;
  };
  const Case cases[] = {{"abc", 1}, {"", 1}, {"abc", 2}, {"seed with spaces and ünïcode", 1000},
                        {std::string(1 << 16, 'x'), 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed.substr(0, 20) + " x" + std::to_string(c.rounds));
    auto got = cpu_hash(bg(), json{{"seed", c.seed}, {"rounds", c.rounds}});
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ((*got)["digest"], repeated_sha256(c.seed, c.rounds));
    EXPECT_TRUE((*got)["ms"].is_number_integer());
    EXPECT_EQ(got->begin().key(), "digest");
  }
  auto abc = cpu_hash(bg(), json{{"seed", "abc"}, {"rounds", 1}});
  EXPECT_EQ((*abc)["digest"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The largest allowed count runs.
  auto most = cpu_hash(bg(), json{{"seed", "s"}, {"rounds", 5'000'000}});
  ASSERT_TRUE(most) << most.error().text;
}

TEST(CpuHash, RefusesBadInputAndStops) {
  const json bad[] = {
      json{{"seed", "abc"}, {"rounds", 0}},
      json{{"seed", "abc"}, {"rounds", 5'000'001}},
      json{{"seed", "abc"}, {"rounds", -1}},
      json{{"seed", "abc"}, {"rounds", 1.5}},
      json{{"seed", "abc"}, {"rounds", "10"}},
      json{{"seed", 7}, {"rounds", 1}},
      json{{"seed", "abc"}},
      json::array({"abc", 1}),
      json("abc"),
      json(nullptr),
  };
  for (const auto& in : bad) {
    SCOPED_TRACE(in.dump());
    auto got = cpu_hash(bg(), in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, kBadInput);
  }
  auto stopped = common::Context::with_cancel(bg());
  stopped->cancel();
  auto got = cpu_hash(stopped, json{{"seed", "abc"}, {"rounds", 100}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "context canceled");
}

// A private temporary folder and interpreter choice for one benchmark test.
class Bench : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvella-worktest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ / "tmp");
    fs::create_directory(dir_ / "bin");
    save("TMPDIR");
    save("CORVELLA_PYTHON");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // The stand-in interpreter under one of its names.
  std::string standin(const std::string& name = "bench-python") {
    fs::path link = dir_ / "bin" / name;
    if (!fs::exists(link)) fs::create_symlink(kStandins + "/bench-python", link);
    return link.string();
  }
  void use_python(const std::string& path) { ::setenv("CORVELLA_PYTHON", path.c_str(), 1); }
  bool scratch_left() const { return !fs::is_empty(dir_ / "tmp"); }

  static json input(double seconds = 6, double fill = 50, int64_t seed = 1) {
    return json{{"seed", seed}, {"seconds", seconds}, {"fill_pct", fill}};
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Bench, RefusesBadInput) {
  use_python(standin());
  const json bad[] = {
      input(0.5), input(61), input(6, 95), input(6, -1), input(0),
      json{{"seed", 1.5}, {"seconds", 6}, {"fill_pct", 50}},
      json{{"seed", 1}, {"seconds", "6"}, {"fill_pct", 50}},
      json{{"seed", 1}, {"fill_pct", 50}},
      json::array(),
  };
  for (const auto& in : bad) {
    SCOPED_TRACE(in.dump());
    auto got = gpu_bench(bg(), in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, kBadInput);
  }
  for (const auto& in : {input(1, 0), input(60, 90), input(1.5, 12.5)}) {
    SCOPED_TRACE(in.dump());
    auto got = gpu_bench(bg(), in);
    EXPECT_TRUE(got) << got.error().text;
  }
}

TEST_F(Bench, OnTheHostWithAnExactEnvironment) {
  use_python(standin());
  auto got = gpu_bench(bg(), input(6, 50, 1));
  ASSERT_TRUE(got) << got.error().text;
  auto& r = *got;
  EXPECT_EQ(r["boxed"], "no");
  EXPECT_EQ(r["gpu"], "Stand-in RTX");
  EXPECT_EQ(r["fp32_tflops"], 82.58);
  const auto& seen = r["standin"];
  EXPECT_EQ(seen["args"], "1 6 50");
  EXPECT_EQ(seen["script"], "yes");
  EXPECT_EQ(seen["path"], "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(seen["inherited"], "") << "nothing of the agent's environment reaches the program";
  std::string home = seen["home"];
  EXPECT_EQ(seen["cwd"], home);
  EXPECT_TRUE(std::regex_match(home, std::regex(".*/corvella-bench-[^/]+/work"))) << home;
  EXPECT_FALSE(scratch_left()) << "the run's folder is removed";

  // Keys in ascending order, as a map is written.
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  auto fractional = gpu_bench(bg(), input(2.5, 12.25, 42));
  ASSERT_TRUE(fractional);
  EXPECT_EQ((*fractional)["standin"]["args"], "42 2.5 12.25");
}

TEST_F(Bench, FailurePhrases) {
  struct Case {
    const char* what;
    std::string python;
    std::string want;
  };
  const Case cases[] = {
      {"no interpreter", (dir_ / "bin" / "absent").string(), kNoPython},
      {"the program reports no accelerator", standin("bench-python-nocuda"), "PyTorch sees no CUDA accelerator"},
      {"not a result", standin("bench-python-garbage"), kNotAResult},
      {"the program fails", standin("bench-python-crash"), "the benchmark did not finish: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_python(c.python);
    auto got = gpu_bench(bg(), input());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.want);
    EXPECT_FALSE(scratch_left());
  }
  ::unsetenv("CORVELLA_PYTHON");
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  auto none = gpu_bench(bg(), input());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, kNoPython) << "no python3 on the search path";
}

// The real interpreters of this machine with the real embedded program.
TEST_F(Bench, RealPythonWithoutPyTorch) {
  // The interpreter that "python3" on the search path really is; else Debian's with its site
  // packages (and with them PyTorch) switched off.
  std::string python;
  common::Command probe;
  probe.argv = {"python3", "-c", "import sys; print(sys.executable)"};
  if (auto o = common::run(probe, bg(), std::chrono::seconds(30)); o && o->exit_code == 0)
    python = std::string(o->out.substr(0, o->out.find('\n')));
  common::Command has_torch;
  has_torch.argv = {python.empty() ? "python3" : python, "-c", "import torch"};
  auto t = common::run(has_torch, bg(), std::chrono::seconds(60));
  if (python.empty() || !t || t->exit_code == 0) {
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3 on this machine";
    fs::path wrapper = dir_ / "bin" / "python-no-site";
    std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/python3 -I -S \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    python = wrapper.string();
  }
  use_python(python);
  auto got = gpu_bench(bg(), input(1, 0));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "PyTorch is not installed for this Python");
}

TEST_F(Bench, RealPyTorchWithoutAnAccelerator) {
  common::Command probe;
  probe.argv = {"/usr/bin/python3", "-c", "import torch, sys; sys.exit(1 if torch.cuda.is_available() else 0)"};
  auto o = common::run(probe, bg(), std::chrono::seconds(120));
  if (!o || o->exit_code != 0)
    GTEST_SKIP() << "Debian's python3 has no CPU-only PyTorch here (package python3-torch)";
  use_python("/usr/bin/python3");
  auto got = gpu_bench(bg(), input(1, 0));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "PyTorch sees no CUDA accelerator");
}

// A box that answers as the isolation layer would, recording what it was asked.
struct FakeBox {
  std::mutex mu;
  std::optional<BoxedRun> asked;
  std::string program_seen;
  mode_t code_mode = 0, work_mode = 0;
  std::string answer;
  std::vector<std::string> stopped;

  BenchBox box() {
    BenchBox b;
    b.can_isolate = [] { return common::Status{}; };
    b.run = [this](const common::ContextPtr&, const BoxedRun& run) -> common::Result<std::string> {
      std::lock_guard lock(mu);
      asked = run;
      std::ifstream in(run.code + "/bench.py");
      std::stringstream s;
      s << in.rdbuf();
      program_seen = s.str();
      struct stat st{};
      ::stat(run.code.c_str(), &st);
      code_mode = st.st_mode & 07777;
      ::stat(run.work.c_str(), &st);
      work_mode = st.st_mode & 07777;
      return answer;
    };
    b.stop = [this](const std::string& id) {
      std::lock_guard lock(mu);
      stopped.push_back(id);
    };
    return b;
  }
};

TEST_F(Bench, BoxedWhenTheMachineAllowsIt) {
  use_python(standin());
  FakeBox fake;
  fake.answer = R"({"gpu":"Boxed GPU","torch":"2.1","seconds":6.2})";
  BenchOptions options;
  options.box = fake.box();
  auto got = gpu_bench(bg(), input(6.9, 50, 1), options);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ((*got)["boxed"], "yes");
  EXPECT_EQ((*got)["gpu"], "Boxed GPU");
  ASSERT_TRUE(fake.asked);
  EXPECT_TRUE(std::regex_match(fake.asked->id, std::regex("bench-[0-9a-f]{12}"))) << fake.asked->id;
  ASSERT_EQ(fake.asked->command.size(), 5u);
  EXPECT_EQ(fake.asked->command[0], standin());
  EXPECT_EQ(fake.asked->command[1], "/job/code/bench.py");
  EXPECT_EQ(std::vector<std::string>(fake.asked->command.begin() + 2, fake.asked->command.end()),
            (std::vector<std::string>{"1", "6.9", "50"}));
  EXPECT_EQ(fake.asked->max_seconds, 126);
  EXPECT_EQ(fake.asked->mem_mb, 16384);
  EXPECT_EQ(fake.program_seen, kBenchProgram);
  EXPECT_EQ(fake.code_mode, 0755u);
  EXPECT_EQ(fake.work_mode, 0777u);
  EXPECT_TRUE(fake.stopped.empty());
  EXPECT_FALSE(scratch_left());

  // A box that cannot be had sends the run to the host.
  options.box.can_isolate = [] { return common::Status(common::fail("this machine cannot isolate a job")); };
  auto host = gpu_bench(bg(), input(), options);
  ASSERT_TRUE(host);
  EXPECT_EQ((*host)["boxed"], "no");
}

TEST_F(Bench, ABoxedErrorOrFailureIsRunAgainOnTheHost) {
  use_python(standin());
  for (std::string answer : {R"({"error":"PyTorch sees no CUDA accelerator"})", "not json", ""}) {
    SCOPED_TRACE(answer);
    FakeBox fake;
    fake.answer = answer;
    BenchOptions options;
    options.box = fake.box();
    auto got = gpu_bench(bg(), input(), options);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ((*got)["boxed"], "no");
    EXPECT_EQ((*got)["gpu"], "Stand-in RTX");
    EXPECT_TRUE(fake.asked);
  }
}

TEST_F(Bench, ACancelledBoxedRunStopsItsBoxAtOnce) {
  use_python(standin());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> stops;
  bool stopped_before_return = false;
  std::string run_id;
  auto parent = common::Context::with_cancel(bg());

  BenchOptions options;
  options.box.can_isolate = [] { return common::Status{}; };
  options.box.stop = [&](const std::string& id) {
    std::lock_guard lock(mu);
    stops.push_back(id);
    cv.notify_all();
  };
  // The box's program runs until its box is stopped, like systemd-run waiting on its unit.
  options.box.run = [&](const common::ContextPtr&, const BoxedRun& run) -> common::Result<std::string> {
    run_id = run.id;
    std::thread([parent] { parent->cancel(); }).detach();
    std::unique_lock lock(mu);
    stopped_before_return = cv.wait_for(lock, std::chrono::seconds(30), [&] { return !stops.empty(); });
    return common::fail("signal: terminated");
  };
  auto got = gpu_bench(parent, input(), options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "context canceled");
  EXPECT_TRUE(stopped_before_return) << "the box was stopped while the run still waited on it";
  ASSERT_FALSE(stops.empty());
  EXPECT_EQ(stops[0], run_id);
  EXPECT_FALSE(scratch_left());
}

TEST(Builtin, NamesAndDispatch) {
  auto map = builtin();
  ASSERT_EQ(map.size(), 2u);
  ASSERT_TRUE(map.count("cpu-hash@1"));
  ASSERT_TRUE(map.count("gpu-bench@1"));
  auto got = map["cpu-hash@1"](bg(), json{{"seed", "abc"}, {"rounds", 1}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["digest"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto refused = map["gpu-bench@1"](bg(), json{{"seconds", 61}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kBadInput);
}

TEST(BenchOutput, Reading) {
  EXPECT_EQ(*bench_output(std::string(" \n{\"a\":1}\n\n")), json({{"a", 1}}));
  EXPECT_EQ(bench_output(std::string("[1]")).error().text, kNotAResult);
  // Writing a result again recurses once per level: a deeply nested one is refused.
  EXPECT_EQ(bench_output("{\"a\":" + std::string(200'000, '[') + std::string(200'000, ']') + "}").error().text,
            kNotAResult);
  EXPECT_EQ(bench_output(std::string("{\"a\":1}\n{\"b\":2}")).error().text, kNotAResult);
  EXPECT_EQ(bench_output(common::Result<std::string>(common::fail("exit status 2"))).error().text,
            "the benchmark did not finish: exit status 2");
}

}  // namespace
}  // namespace corvella_agent::work
