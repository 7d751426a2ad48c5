// The live sampler: every 10 s it measures the accelerators' load, memory, temperature and power
// and the throughput of the default-route interface, and keeps the latest measurement. The
// heartbeat takes `latest()`, which is none once the sample is older than `max_age`, so stale
// values are never sent.
//
// `run` and `measure` belong to one task; `latest` may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/context.h"
#include "agent/common/error.h"

namespace corvella_agent::inspect {

struct GPUSample {
  std::optional<double> util_pct;
  std::optional<double> memory_used_mb;
  std::optional<double> memory_total_mb;
  std::optional<double> temperature_c;
  std::optional<double> power_w;
};

struct Sample {
  using Clock = std::chrono::system_clock;
  std::vector<GPUSample> gpus;
  std::optional<double> power_w;
  std::optional<double> net_rx_kbps;
  std::optional<double> net_tx_kbps;
  Clock::time_point at;
};

struct NetCounters {
  uint64_t rx = 0;
  uint64_t tx = 0;
};

class Sampler {
 public:
  using Clock = Sample::Clock;
  static constexpr std::chrono::seconds kEvery{10};
  static constexpr std::chrono::seconds kMaxAge{45};

  Clock::duration every{};    // zero or less: kEvery
  Clock::duration max_age{};  // zero or less: kMaxAge
  // The accelerator query's CSV output; unset: no accelerator values.
  std::function<common::Result<std::string>(const common::ContextPtr&)> query;
  // The interface counters; unset: no network values; none: unreadable.
  std::function<std::optional<NetCounters>()> net;
  // The clock; unset: the system clock.
  std::function<Clock::time_point()> now;

  // Measures at once, then again `every` after each measurement ends, until `ctx` ends.
  void run(const common::ContextPtr& ctx);
  // Takes one sample and stores it.
  void measure(const common::ContextPtr& ctx);
  // The latest sample when it is at most `max_age` old; none before the first.
  [[nodiscard]] std::shared_ptr<const Sample> latest();

 private:
  Clock::time_point clock_now() const { return now ? now() : Clock::now(); }

  std::mutex mu_;
  std::shared_ptr<const Sample> last_;
  // Touched only by the measuring task.
  Clock::time_point net_at_{};
  uint64_t net_rx_ = 0;
  uint64_t net_tx_ = 0;
  bool net_started_ = false;
};

// The sampler `connect` runs: nvidia-smi for the accelerators, the default interface's counters.
[[nodiscard]] std::unique_ptr<Sampler> new_sampler();

[[nodiscard]] std::vector<GPUSample> parse_sample(std::string_view csv);

// The default-route interface's byte counters from /sys/class/net; none when unreadable.
[[nodiscard]] std::optional<NetCounters> net_bytes();

}  // namespace corvella_agent::inspect
