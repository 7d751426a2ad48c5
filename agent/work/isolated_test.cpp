#include "agent/work/isolated.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "agent/guard/box.h"
#include "agent/guard/testsupport.h"

namespace corvella_agent::work {
namespace {

namespace fs = std::filesystem;
using guard::testing::ScopedEnv;
using guard::testing::TempDir;

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A machine that can box: root, a systemd marker folder, and the systemd-run and systemctl
// stand-ins first on the search path, logging what they were asked.
class TransientUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the box needs root";
    fs::create_directory(dir_ / "systemd");
    fs::create_directory(dir_ / "bin");
    fs::create_directory(dir_ / "tmp");
    old_marker_ = guard::SetSystemdMarker(dir_ / "systemd");
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path_.emplace("PATH", std::string(CORVELLA_STANDINS) + ":" + path);
    log_.emplace("CORVELLA_STANDIN_LOG", dir_ / "log");
    tmp_.emplace("TMPDIR", dir_ / "tmp");
  }
  void TearDown() override {
    if (!old_marker_.empty()) guard::SetSystemdMarker(old_marker_);
  }
  std::string python(const std::string& name) {
    std::string link = dir_ / ("bin/" + name);
    fs::create_symlink(std::string(CORVELLA_STANDINS) + "/bench-python", link);
    return link;
  }
  nlohmann::json input() { return {{"seed", 1}, {"seconds", 6}, {"fill_pct", 50}}; }

  TempDir dir_{"worktest"};
  std::string old_marker_;
  std::optional<ScopedEnv> path_, log_, tmp_, python_;
};

TEST_F(TransientUnit, BenchmarkRunsBoxed) {
  python_.emplace("CORVELLA_PYTHON", python("bench-python"));
  auto got = gpu_bench(common::Context::background(), input(), machine_bench_options());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ((*got)["boxed"], "yes");
  EXPECT_EQ((*got)["standin"]["args"], "1 6 50");
  std::string log = slurp(dir_ / "log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\["systemd-run",.*corvella-job-bench-[0-9a-f]{12})"))) << log;
  EXPECT_EQ(log.find("\"systemctl\""), std::string::npos) << "a finished run needs no stop";
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(TransientUnit, CancellingStopsTheUnitAtOnce) {
  python_.emplace("CORVELLA_PYTHON", python("bench-python-hang"));
  auto ctx = common::Context::with_cancel(common::Context::background());
  std::thread canceller([&] {
    // Cancel once the unit has been asked for.
    for (int i = 0; i < 3000 && slurp(dir_ / "log").find("systemd-run") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx->cancel();
  });
  auto got = gpu_bench(ctx, input(), machine_bench_options());
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "context canceled");
  std::string log = slurp(dir_ / "log");
  std::smatch unit;
  ASSERT_TRUE(std::regex_search(log, unit, std::regex("corvella-job-bench-[0-9a-f]{12}"))) << log;
  EXPECT_NE(log.find(R"(["systemctl","stop",")" + unit.str() + "\"]"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvella_agent::work
