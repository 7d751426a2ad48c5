// Hardware specs records: the service's fleet list with its copy of each device's hardware report,
// and the answer of the local accelerator test.
#pragma once

#include "desktop/src/records/record.h"

namespace corvella_desktop::records {

struct Cpu {
  std::optional<std::string> model;
  std::optional<uint32_t> cores;

  static constexpr std::string_view record_name = "Cpu";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() {
    return std::tuple{optional("model", &Cpu::model), optional("cores", &Cpu::cores)};
  }
};

struct Gpu {
  std::optional<std::string> name;
  std::optional<double> memory_mb;
  std::optional<std::string> driver;

  static constexpr std::string_view record_name = "Gpu";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() {
    return std::tuple{optional("name", &Gpu::name), optional("memory_mb", &Gpu::memory_mb),
                      optional("driver", &Gpu::driver)};
  }
};

// The service's copy of the device's last hardware report (sizes in MiB, link speed in Mbit/s).
struct Hardware {
  std::optional<std::string> os;
  std::optional<std::string> os_version;
  std::optional<Cpu> cpu;
  std::optional<double> memory_mb;
  std::optional<double> disk_free_mb;
  std::optional<double> disk_total_mb;
  std::optional<double> network_mbps;
  std::vector<Gpu> gpus;
  std::optional<std::string> reported_at;
  std::optional<Json> benchmark;
  std::optional<std::string> benchmarked_at;

  static constexpr std::string_view record_name = "Hardware";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() {
    return std::tuple{optional("os", &Hardware::os), optional("os_version", &Hardware::os_version),
                      optional("cpu", &Hardware::cpu), optional("memory_mb", &Hardware::memory_mb),
                      optional("disk_free_mb", &Hardware::disk_free_mb),
                      optional("disk_total_mb", &Hardware::disk_total_mb),
                      optional("network_mbps", &Hardware::network_mbps),
                      defaulted("gpus", &Hardware::gpus),
                      optional("reported_at", &Hardware::reported_at),
                      optional("benchmark", &Hardware::benchmark),
                      optional("benchmarked_at", &Hardware::benchmarked_at)};
  }
};

// One finding of the service's review.
struct Flag {
  std::string code;
  std::optional<std::string> severity;

  static constexpr std::string_view record_name = "Flag";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() {
    return std::tuple{required("code", &Flag::code), optional("severity", &Flag::severity)};
  }
};

struct Verification {
  std::vector<Flag> flags;

  static constexpr std::string_view record_name = "Verification";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() { return std::tuple{defaulted("flags", &Verification::flags)}; }
};

// One device of the fleet list.
struct Specs {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> approval;
  bool online = false;
  std::optional<std::string> compute_class;
  Hardware hardware;
  Verification verification;

  static constexpr std::string_view record_name = "Specs";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() {
    return std::tuple{required("id", &Specs::id), optional("name", &Specs::name),
                      optional("approval", &Specs::approval), defaulted("online", &Specs::online),
                      optional("compute_class", &Specs::compute_class),
                      defaulted("hardware", &Specs::hardware),
                      defaulted("verification", &Specs::verification)};
  }
};

// The reply of GET /fleet.
struct FleetReply {
  std::vector<Specs> devices;

  static constexpr std::string_view record_name = "Reply";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() { return std::tuple{required("devices", &FleetReply::devices)}; }
};

// This computer's entry: the first whose id equals `device_id` byte for byte, or none.
std::optional<Specs> specs_of_device(const std::vector<Specs>& devices, std::string_view device_id);

// The answer of test_computer.
struct TestSummary {
  RawJson result;  // the test's result, kept as it came; null when it failed
  std::optional<std::string> why;
  std::optional<std::string> detail;

  static constexpr std::string_view record_name = "TestSummary";
  static constexpr auto fields() {
    return std::tuple{field("result", &TestSummary::result), field("why", &TestSummary::why),
                      field("detail", &TestSummary::detail)};
  }
};

// The test gave its result.
TestSummary test_passed(RawJson result);
// The test failed with `text`: sorted by its phrases into no_python, no_torch, no_card, no_agent,
// or failed with the text as detail.
TestSummary test_failed(const std::string& text);

}  // namespace corvella_desktop::records
