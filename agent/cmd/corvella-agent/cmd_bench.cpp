// `bench`: the accelerator test for the desktop program, printed as one JSON value.
#include <nlohmann/json.hpp>

#include "agent/cmd/corvella-agent/cli.h"
#include "agent/cmd/corvella-agent/flags.h"
#include "agent/cmd/corvella-agent/stop_signal.h"
#include "agent/common/context.h"
#include "agent/work/isolated.h"
#include "agent/work/work.h"

namespace corvella_agent::cli {

struct BenchFlags {
  double seconds = 6;
  double fill_pct = 50;
};

namespace {

// The benchmark's program runs in a process group of its own (or in a box), which a signal to the
// agent does not reach: an interrupted `bench` stops it through the context, so that it does not
// leave it holding the accelerator and its folder behind.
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
