// The hardware report: what this machine is (system, processor, memory, disk, network link,
// accelerators) and what the agent offers on it (isolation tiers, container runtime, KVM, session
// kinds, models). Every value comes from the machine's own files or from nvidia-smi; a value that
// cannot be read is null, never guessed, and no failure stops the report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/context.h"
#include "agent/common/error.h"

namespace corvella_agent::inspect {

inline constexpr const char* kAgentVersion = "0.7.0";
// Every program run for facts (nvidia-smi, the container tool's version) gets this long.
inline constexpr std::chrono::seconds kToolLimit{10};

struct GPU {
  std::optional<std::string> name;
  std::optional<int64_t> memory_mb;
  std::optional<std::string> driver;
  std::optional<std::string> uuid;
  std::optional<std::string> serial;
  std::optional<double> temperature_c;
  std::optional<double> power_w;
  std::optional<double> power_limit_w;
};

// A model as the reports name it.
struct Listed {
  std::string name;
  std::optional<int64_t> context_tokens;
};

struct Report {
  std::optional<std::string> os_version;
  std::optional<std::string> hostname;
  std::optional<std::string> machine_id;
  std::optional<std::string> system_serial;
  std::optional<std::string> cpu_model;
  int64_t cpu_cores = 0;
  std::optional<int64_t> memory_mb;
  std::optional<int64_t> disk_free_mb;
  std::optional<int64_t> disk_total_mb;
  std::optional<int64_t> network_mbps;
  std::optional<double> power_w;
  std::vector<GPU> gpus;
  std::vector<std::string> isolation;
  std::optional<std::string> container_runtime;
  bool kvm = false;
  std::vector<std::string> access;
  std::vector<Listed> models;  // left out of the JSON when empty

  // The report as sent: keys in their fixed order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// What the isolation layer tells the report. Unset callbacks read as nothing offered.
struct Isolation {
  std::function<std::vector<std::string>()> tiers;                         // "sandbox", "container"
  std::function<std::string(const common::ContextPtr&)> container_runtime;  // "podman 4.3.1"; empty: none
  std::function<bool()> kvm;
};

// Builds the report. Never fails.
[[nodiscard]] Report collect(const common::ContextPtr& ctx, const Isolation& isolation = {});

// The report as the link sends it for the "inspect" event: `collect`, then the session kinds as
// "access" and the models (the owner's, then the hosted ones that are ready; left out when none).
// With open sessions allowed, a machine that names no isolation tier reports "sandbox".
[[nodiscard]] Report link_report(const common::ContextPtr& ctx, const Isolation& isolation,
                                 std::vector<std::string> kinds, std::vector<Listed> models,
                                 bool open_sessions);

// ---- the pieces, shared with the live sampler ----------------------------------------------

// Trimmed; null when empty; else cut to its first 120 bytes.
[[nodiscard]] std::optional<std::string> str(std::string_view text);
// Trimmed; null when empty, beginning with '[' or "N/A" in any case; else `str`.
[[nodiscard]] std::optional<std::string> known(std::string_view text);
// The trimmed text as a decimal number; null unless finite and not negative.
[[nodiscard]] std::optional<double> number(std::string_view text);
// The sum rounded to 0.1; null for an empty list or when any entry is null.
[[nodiscard]] std::optional<double> total(const std::vector<std::optional<double>>& values);

[[nodiscard]] std::vector<GPU> parse_nvidia(std::string_view csv);
// The first "model name" line of /proc/cpuinfo, after its ':'.
[[nodiscard]] std::optional<std::string> cpu_model(const std::string& cpuinfo);
// MemTotal of /proc/meminfo in MiB, rounded down.
[[nodiscard]] std::optional<int64_t> mem_total_mb(const std::string& meminfo);
// PRETTY_NAME of /etc/os-release without its double quotes.
[[nodiscard]] std::optional<std::string> pretty_name(const std::string& os_release);
[[nodiscard]] std::optional<std::string> clean_serial(std::string_view text);
// The interface of the default route with the lowest metric in a /proc/net/route text; empty for none.
[[nodiscard]] std::string default_interface(std::string_view route_text);
// `default_interface` of this machine, refused when the name holds '/' or '.'.
[[nodiscard]] std::string machine_default_interface();
// A /sys/class/net/<if>/speed text as Mbit/s; null unless a whole number of at least 1.
[[nodiscard]] std::optional<int64_t> link_speed(std::string_view text);

// Runs a fact-finding program with the 10 s limit; its standard output, or an error when it
// cannot start, exits with a status other than 0 or runs out of time.
[[nodiscard]] common::Result<std::string> run_tool(const common::ContextPtr& ctx, const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   std::chrono::milliseconds limit = kToolLimit);

// The accelerators from nvidia-smi (full query, then the four-field fallback); empty on failure.
[[nodiscard]] std::vector<GPU> nvidia(const common::ContextPtr& ctx,
                                     std::chrono::milliseconds limit = kToolLimit);

// The logical processors this process may use, as counted when the program started.
[[nodiscard]] int64_t processor_count();

}  // namespace corvella_agent::inspect
