// `bench`: the accelerator test for the desktop program, printed as one JSON value.
#include <atomic>
#include <csignal>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <thread>

#include "agent/cmd/corvella-agent/cli.h"
#include "agent/cmd/corvella-agent/flags.h"
#include "agent/common/context.h"
#include "agent/work/isolated.h"
#include "agent/work/work.h"

namespace corvella_agent::cli {

struct BenchFlags {
  double seconds = 6;
  double fill_pct = 50;
};

namespace {

// While it lives, SIGINT and SIGTERM stop `ctx` instead of the process. The benchmark's program
// runs in a process group of its own (or in a box), which a signal to the agent does not reach:
// without this, an interrupted `bench` would leave it holding the accelerator and its folder
// behind. Threads started meanwhile inherit the blocked signals, so only the watcher takes them.
class StopOnSignal {
 public:
  explicit StopOnSignal(common::ContextPtr ctx) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    watcher_ = std::thread([this, ctx = std::move(ctx)] {
      while (true) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (ending_.load()) return;
        ctx->cancel();
      }
    });
  }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;
  ~StopOnSignal() {
    ending_.store(true);
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
  std::atomic<bool> ending_{false};
  std::thread watcher_;
};

int bench(const BenchFlags& flags, Io io) {
  nlohmann::json input = {{"fill_pct", flags.fill_pct}, {"seconds", flags.seconds}, {"seed", 1}};
  auto ctx = common::Context::with_cancel(common::Context::background());
  common::Result<nlohmann::ordered_json> result;
  {
    StopOnSignal stop_on_signal(ctx);
    result = work::gpu_bench(ctx, input, work::machine_bench_options());
  }
  if (!result) return fail(io, result.error().text);
  io.out << result->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace

int cmd_bench(const std::vector<std::string>& args, Io io) {
  FlagSet flags("bench");
  auto* seconds = flags.number("seconds", 6, "how long to measure");
  auto* fill_pct =
      flags.number("fill-pct", 50, "share of the free accelerator memory to fill, in percent");
  if (auto outcome = flags.parse(args, io.err); outcome != FlagSet::Outcome::ok)
    return FlagSet::exit_status(outcome);
  return bench(BenchFlags{*seconds, *fill_pct}, io);
}

}  // namespace corvella_agent::cli
