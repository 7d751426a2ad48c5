// The built-in workloads the service can send as tasks, and the accelerator benchmark that the
// `bench` sub-command runs for the desktop program:
//   "cpu-hash@1"  repeated SHA-256 over a seed: processor work with a checkable digest;
//   "gpu-bench@1" an embedded Python program measuring accelerator throughput and usable memory,
//                 boxed in a transient unit where the machine allows it, else on the host.
// Each run is independent; nothing survives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/common/context.h"
#include "agent/common/error.h"

namespace corvella_agent::work {

inline constexpr const char* kBadInput = "the task's input is not valid for this workload";
inline constexpr const char* kNoPython = "no Python was found for the benchmark";
inline constexpr const char* kNotFinished = "the benchmark did not finish";
inline constexpr const char* kNotAResult = "the benchmark printed something that is not its result";

// A workload: (context, input) → result or error.
using Workload =
    std::function<common::Result<nlohmann::ordered_json>(const common::ContextPtr&, const nlohmann::json&)>;

// One boxed benchmark run, as the isolation layer is asked for it.
struct BoxedRun {
  std::string id;                    // "bench-" and 12 hex digits; the box names its unit from it
  std::string code;                  // bound read-only at /job/code
  std::string work;                  // bound read-write at /job/work
  int64_t max_seconds = 0;
  std::vector<std::string> command;  // the interpreter, "/job/code/bench.py", the arguments
  int64_t mem_mb = 0;
};

// What the benchmark needs of the isolation layer. Unset callbacks mean "no box here".
struct BenchBox {
  // No error when this machine can box work.
  std::function<common::Status()> can_isolate;
  // Runs the command in its box to the end; its standard output, or an error when it could not
  // start, ended with a status other than 0, or the context ended.
  std::function<common::Result<std::string>(const common::ContextPtr&, const BoxedRun&)> run;
  // Stops the box of run `id` at once (failures ignored). Called when the context ends while the
  // box runs, so that a cancelled benchmark frees the accelerator without waiting for its limit.
  std::function<void(const std::string& id)> stop;
};

struct BenchOptions {
  BenchBox box;
  // Added to "seconds" for the whole run's limit.
  std::chrono::seconds slack{120};
  int64_t mem_mb = 16384;
};

[[nodiscard]] common::Result<nlohmann::ordered_json> cpu_hash(const common::ContextPtr& ctx,
                                                              const nlohmann::json& input);

[[nodiscard]] common::Result<nlohmann::ordered_json> gpu_bench(const common::ContextPtr& ctx,
                                                               const nlohmann::json& input,
                                                               const BenchOptions& options = {});

// The built-in workloads by name.
[[nodiscard]] std::map<std::string, Workload> builtin(const BenchOptions& bench = {});

// Reads a finished run's standard output as the benchmark's result: one JSON object.
[[nodiscard]] common::Result<nlohmann::json> bench_output(const common::Result<std::string>& ran);

// The embedded benchmark program.
extern const char* const kBenchProgram;

}  // namespace corvella_agent::work
