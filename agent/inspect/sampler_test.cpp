#include "agent/inspect/sampler.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace corvella_agent::inspect {
namespace {

using namespace std::chrono_literals;
using Clock = Sampler::Clock;

// A sampler with a hand-driven clock and counters.
struct Rig {
  Clock::time_point t = Clock::time_point(std::chrono::seconds(1'700'000'000));
  std::optional<NetCounters> counters;
  std::string csv;
  bool query_fails = false;
  Sampler s;

  Rig() {
    s.now = [this] { return t; };
    s.net = [this] { return counters; };
    s.query = [this](const common::ContextPtr&) -> common::Result<std::string> {
      if (query_fails) return common::fail("nvidia-smi: exit status 9");
      return csv;
    };
  }
  std::shared_ptr<const Sample> step(Clock::duration d, std::optional<NetCounters> c) {
    t += d;
    counters = c;
    s.measure(common::Context::background());
    return s.latest();
  }
};

TEST(Sampler, RatesResetsAndBase) {
  Rig rig;
  rig.csv = "50, 1000, 8000, 60, 100.04\n20, 10, 8000, 50, 50.01\n";
  struct Step {
    const char* what;
    Clock::duration after;
    std::optional<NetCounters> counters;
    std::optional<double> rx, tx;
  };
  const Step steps[] = {
      {"first: no base yet", 0s, NetCounters{1'000'000, 5'000}, std::nullopt, std::nullopt},
      {"10 s later, 1,250,000 bytes more", 10s, NetCounters{2'250'000, 5'000 + 12'345}, 1000.0, 9.9},
      {"a counter went down: no rate, new base", 10s, NetCounters{100, 20'000}, std::nullopt, std::nullopt},
      {"rates again from the new base", 5s, NetCounters{100 + 625, 20'000}, 1.0, 0.0},
      {"unreadable counters", 10s, std::nullopt, std::nullopt, std::nullopt},
      {"first good read after that only lays a base", 10s, NetCounters{5'000, 5'000}, std::nullopt,
       std::nullopt},
      {"fraction of a second", 500ms, NetCounters{5'000 + 1'000, 5'000}, 16.0, 0.0},
      {"no time passed", 0s, NetCounters{9'000, 9'000}, std::nullopt, std::nullopt},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    auto sample = rig.step(st.after, st.counters);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->at, rig.t);
    EXPECT_EQ(sample->net_rx_kbps, st.rx);
    EXPECT_EQ(sample->net_tx_kbps, st.tx);
    ASSERT_EQ(sample->gpus.size(), 2u);
    EXPECT_EQ(sample->power_w, 150.1) << "100.04 + 50.01 = 150.05, rounded to 0.1";
  }
}

TEST(Sampler, AcceleratorValues) {
  Rig rig;
  rig.s.net = nullptr;
  rig.csv = "87, 20113, 24564, 71, 301.47, extra\n1, 2, 3, 4\n9, 9, 9, 9, [N/A]\n";
  auto sample = rig.step(0s, std::nullopt);
  ASSERT_TRUE(sample);
  ASSERT_EQ(sample->gpus.size(), 2u) << "the four-field row is skipped";
  EXPECT_EQ(sample->gpus[0].util_pct, 87);
  EXPECT_EQ(sample->gpus[0].memory_used_mb, 20113);
  EXPECT_EQ(sample->gpus[0].memory_total_mb, 24564);
  EXPECT_EQ(sample->gpus[0].temperature_c, 71);
  EXPECT_EQ(sample->gpus[0].power_w, 301.47);
  EXPECT_EQ(sample->gpus[1].power_w, std::nullopt);
  EXPECT_EQ(sample->power_w, std::nullopt) << "one accelerator without power: none for the sample";
  EXPECT_EQ(sample->net_rx_kbps, std::nullopt) << "no counters callback";

  rig.query_fails = true;
  sample = rig.step(10s, std::nullopt);
  ASSERT_TRUE(sample);
  EXPECT_TRUE(sample->gpus.empty());
  EXPECT_EQ(sample->power_w, std::nullopt);
}

TEST(Sampler, LatestIsNoneWhenStale) {
  Rig rig;
  EXPECT_EQ(rig.s.latest(), nullptr) << "before the first sample";
  rig.step(0s, std::nullopt);
  auto at = rig.t;
  rig.t = at + 45s;
  EXPECT_NE(rig.s.latest(), nullptr) << "exactly 45 s old is still fresh";
  rig.t = at + 45s + 1ms;
  EXPECT_EQ(rig.s.latest(), nullptr);
  rig.s.max_age = 2min;
  EXPECT_NE(rig.s.latest(), nullptr);
}

TEST(Sampler, RunMeasuresAtOnceAndStopsWithItsContext) {
  Rig rig;
  rig.s.every = 1h;  // the second measurement never comes within the test
  int measured = 0;
  rig.s.query = [&](const common::ContextPtr&) -> common::Result<std::string> {
    ++measured;
    return std::string();
  };
  auto ctx = common::Context::with_cancel(common::Context::background());
  std::thread runner([&] { rig.s.run(ctx); });
  while (!rig.s.latest()) std::this_thread::yield();
  ctx->cancel();
  runner.join();
  EXPECT_EQ(measured, 1);
}

TEST(Sampler, NewSamplerUsesTheStandIn) {
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (std::string(CORVELLA_STANDINS) + ":" + old_path).c_str(), 1);
  ::setenv("NVIDIA_STANDIN_FIXTURE", "good", 1);
  auto s = new_sampler();
  s->measure(common::Context::background());
  auto sample = s->latest();
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("NVIDIA_STANDIN_FIXTURE");
  ASSERT_TRUE(sample);
  ASSERT_EQ(sample->gpus.size(), 2u);
  EXPECT_EQ(sample->gpus[0].util_pct, 87);
  EXPECT_EQ(sample->power_w, 319.7);
  EXPECT_EQ(sample->net_rx_kbps, std::nullopt) << "the first measurement lays the base";
  // This machine's counters: present when it has a default route, and then numbers.
  if (auto c = net_bytes()) EXPECT_GE(c->rx + c->tx, 0u);
}

}  // namespace
}  // namespace corvella_agent::inspect
