// The benchmark's box on this machine: a transient unit of the isolation layer.
#pragma once

#include "agent/work/work.h"

namespace corvella_agent::work {

// `can_isolate`, `run` and `stop` backed by the isolation layer's transient unit.
[[nodiscard]] BenchBox transient_unit_box();

// The options `bench` and the service's "gpu-bench@1" tasks run with.
[[nodiscard]] BenchOptions machine_bench_options();

}  // namespace corvella_agent::work
