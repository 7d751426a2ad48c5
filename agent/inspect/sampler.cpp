#include "agent/inspect/sampler.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "agent/common/files.h"
#include "agent/common/text.h"
#include "agent/inspect/csv.h"
#include "agent/inspect/report.h"

namespace corvella_agent::inspect {
namespace {

const std::vector<std::string> kSampleQuery = {
    "--query-gpu=utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw",
    "--format=csv,noheader,nounits"};

double round_tenth(double v) { return std::floor(v * 10 + 0.5) / 10; }

std::optional<uint64_t> read_counter(const std::string& path) {
  auto text = common::read_file(path);
  if (!text) return std::nullopt;
  std::string t(common::trim(*text));
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  errno = 0;
  unsigned long long v = std::strtoull(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

}  // namespace

std::vector<GPUSample> parse_sample(std::string_view csv) {
  std::vector<GPUSample> out;
  for (const auto& row : rows(csv)) {
    if (row.size() < 5) continue;
    out.push_back({number(row[0]), number(row[1]), number(row[2]), number(row[3]), number(row[4])});
  }
  return out;
}

std::optional<NetCounters> net_bytes() {
  std::string iface = machine_default_interface();
  if (iface.empty()) return std::nullopt;
  auto rx = read_counter("/sys/class/net/" + iface + "/statistics/rx_bytes");
  auto tx = read_counter("/sys/class/net/" + iface + "/statistics/tx_bytes");
  if (!rx || !tx) return std::nullopt;
  return NetCounters{*rx, *tx};
}

void Sampler::measure(const common::ContextPtr& ctx) {
  auto sample = std::make_shared<Sample>();
  const auto t = clock_now();
  sample->at = t;
  if (query) {
    if (auto out = query(ctx)) {
      sample->gpus = parse_sample(*out);
      std::vector<std::optional<double>> draws;
      for (const auto& g : sample->gpus) draws.push_back(g.power_w);
      sample->power_w = total(draws);
    }
  }
  if (net) {
    if (auto counters = net()) {
      double d = std::chrono::duration<double>(t - net_at_).count();
      if (net_started_ && d > 0 && counters->rx >= net_rx_ && counters->tx >= net_tx_) {
        sample->net_rx_kbps = round_tenth(static_cast<double>(counters->rx - net_rx_) * 8 / 1000 / d);
        sample->net_tx_kbps = round_tenth(static_cast<double>(counters->tx - net_tx_) * 8 / 1000 / d);
      }
      net_at_ = t;
      net_rx_ = counters->rx;
      net_tx_ = counters->tx;
      net_started_ = true;
    } else {
      net_started_ = false;
    }
  }
  std::lock_guard lock(mu_);
  last_ = std::move(sample);
}

std::shared_ptr<const Sample> Sampler::latest() {
  std::lock_guard lock(mu_);
  if (!last_) return nullptr;
  auto limit = max_age > Clock::duration::zero() ? max_age : Clock::duration(kMaxAge);
  if (clock_now() - last_->at > limit) return nullptr;
  return last_;
}

void Sampler::run(const common::ContextPtr& ctx) {
  auto pause = every > Clock::duration::zero() ? every : Clock::duration(kEvery);
  while (!ctx->done()) {
    measure(ctx);
    if (ctx->wait_for(std::chrono::duration_cast<common::Context::Clock::duration>(pause))) return;
  }
}

std::unique_ptr<Sampler> new_sampler() {
  auto s = std::make_unique<Sampler>();
  s->query = [](const common::ContextPtr& ctx) { return run_tool(ctx, "nvidia-smi", kSampleQuery); };
  s->net = [] { return net_bytes(); };
  return s;
}

}  // namespace corvella_agent::inspect
