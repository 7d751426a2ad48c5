// Computer records: the agent's control file and status answer as the desktop program reads them,
// the owner's rules, and the computer view and pairing answer.
#pragma once

#include "desktop/src/records/drune.h"
#include "desktop/src/records/record.h"

namespace corvella_desktop::records {

// The agent's control.json; its pid is ignored.
struct ControlFile {
  std::string address;
  std::string token;

  static constexpr std::string_view record_name = "ControlFile";
  static constexpr std::size_t shortest = 2;
  static constexpr auto fields() {
    return std::tuple{required("address", &ControlFile::address),
                      required("token", &ControlFile::token)};
  }
};

// The agent's status answer (GET /v1/status, POST /v1/pause, POST /v1/resume).
struct Status {
  std::string version;
  std::string device_id;
  std::string name;
  std::string server;
  bool connected = false;
  bool paused = false;
  bool can_run_jobs = false;
  RawJson models;  // the agent's model report, kept as it came (null when absent)

  static constexpr std::string_view record_name = "Status";
  static constexpr std::size_t shortest = 7;
  static constexpr auto fields() {
    return std::tuple{required("version", &Status::version),
                      required("device_id", &Status::device_id), required("name", &Status::name),
                      required("server", &Status::server),
                      required("connected", &Status::connected),
                      required("paused", &Status::paused),
                      required("can_run_jobs", &Status::can_run_jobs),
                      defaulted("models", &Status::models)};
  }
};

// The owner's rules for when this computer may work. The record holds what it was given; the
// supervision tick clamps and wraps its own copy.
struct Rules {
  bool paused_by_hand = false;
  bool only_idle = false;
  uint32_t idle_minutes = 5;
  bool only_mains = false;
  bool only_hours = false;
  uint16_t from_minute = 1320;  // 22:00
  uint16_t to_minute = 420;     // 07:00

  static constexpr std::string_view record_name = "Rules";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() {
    return std::tuple{defaulted("paused_by_hand", &Rules::paused_by_hand),
                      defaulted("only_idle", &Rules::only_idle),
                      defaulted("idle_minutes", &Rules::idle_minutes),
                      defaulted("only_mains", &Rules::only_mains),
                      defaulted("only_hours", &Rules::only_hours),
                      defaulted("from_minute", &Rules::from_minute),
                      defaulted("to_minute", &Rules::to_minute)};
  }
  bool operator==(const Rules&) const = default;
};

// The agent part of the computer view.
struct AgentCheck {
  bool found = false;
  bool enrolled = false;
  std::optional<Status> status;
  std::optional<std::string> trouble;

  static constexpr std::string_view record_name = "AgentCheck";
  static constexpr auto fields() {
    return std::tuple{field("found", &AgentCheck::found), field("enrolled", &AgentCheck::enrolled),
                      field("status", &AgentCheck::status), field("trouble", &AgentCheck::trouble)};
  }
};

// Why the agent is held back now.
enum class Held { by_hand, in_use, idle_unknown, on_battery, power_unknown, outside_hours };

std::string_view word(Held held);

// The answer of computer, set_paused, set_rules and unpair.
struct ComputerSummary {
  AgentCheck agent;
  std::optional<Drune> drune;
  Rules rules;
  std::optional<Held> held;

  static constexpr std::string_view record_name = "ComputerSummary";
  static constexpr auto fields() {
    return std::tuple{field("agent", &ComputerSummary::agent),
                      field("drune", &ComputerSummary::drune),
                      field("rules", &ComputerSummary::rules), field("held", &ComputerSummary::held)};
  }
};

// The answer of pair.
struct PairSummary {
  std::string device_id;
  std::optional<Drune> drune;
  std::vector<Drune> choose;

  static constexpr std::string_view record_name = "PairSummary";
  static constexpr auto fields() {
    return std::tuple{field("device_id", &PairSummary::device_id),
                      field("drune", &PairSummary::drune), field("choose", &PairSummary::choose)};
  }
};

}  // namespace corvella_desktop::records
