// `bench`: the accelerator test for the desktop program, printed as one JSON value.
#include "agent/cmd/corvella-agent/cli.h"
#include "agent/cmd/corvella-agent/flags.h"

namespace corvella_agent::cli {

struct BenchFlags {
  double seconds = 6;
  double fill_pct = 50;
};

namespace {

int bench(const BenchFlags& flags, Io io) {
  return fail(io, "bench is not available in this build yet");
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
