#include "desktop/src/rules/tick.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "desktop/src/agent/folders.h"
#include "desktop/src/agent/subcommands.h"
#include "desktop/src/records/cursor.h"

namespace corvella_desktop::rules {
namespace {

namespace fs = std::filesystem;

std::mutex reporter_mu;
TroubleReporter& reporter_slot() {
  static TroubleReporter slot;
  return slot;
}

std::optional<uint64_t> session_idle_seconds(std::chrono::milliseconds limit) {
  const char* id = std::getenv("XDG_SESSION_ID");
  if (!id || !*id) return std::nullopt;
  for (const char* c = id; *c; ++c)
    if (!std::isalnum(static_cast<unsigned char>(*c)) || static_cast<unsigned char>(*c) >= 0x80) return std::nullopt;
  agent::ProcessCommand command;
  command.program = "loginctl";
  command.args = {"show-session", id, "--property=IdleHint", "--property=IdleSinceHint"};
  command.out = agent::Stream::capture;
  command.err = agent::Stream::capture;
  command.limit = limit;
  auto done = agent::run_to_end(command);
  if (!done || !done->succeeded()) return std::nullopt;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  auto now_us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count());
  return parse_idle_hint(records::repair_utf8(done->out), now_us);
}

unsigned local_minute_of_day() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!::localtime_r(&now, &local)) return 0;
  unsigned minute = static_cast<unsigned>(local.tm_hour * 60 + local.tm_min);
  return minute > 1439 ? 1439 : minute;
}

bool outside_hours(unsigned minute, unsigned from, unsigned to) {
  if (from == to) return false;
  if (from < to) return minute < from || minute >= to;
  return minute < from && minute >= to;
}

std::string_view paused_text(std::optional<Held> held) {
  if (!held) return "Paused";
  switch (*held) {
    case Held::by_hand: return "Paused";
    case Held::outside_hours: return "Waiting: outside the hours you set";
    case Held::on_battery: return "Waiting: on battery";
    case Held::power_unknown:
    case Held::idle_unknown: return "Waiting: a rule cannot be checked";
    case Held::in_use: return "Waiting: this computer is in use";
  }
  return "Paused";
}

}  // namespace

Probes system_probes(std::chrono::milliseconds loginctl_wait) {
  return Probes{[loginctl_wait] { return session_idle_seconds(loginctl_wait); },
                [] { return read_power_state("/sys/class/power_supply"); },
                local_minute_of_day};
}

std::optional<Held> hold_reason(const Rules& rules, unsigned minute, Power power, std::optional<uint64_t> idle) {
  if (rules.paused_by_hand) return Held::by_hand;
  if (rules.only_hours && outside_hours(minute, rules.from_minute, rules.to_minute)) return Held::outside_hours;
  if (rules.only_mains) {
    if (power == Power::on_battery) return Held::on_battery;
    if (power == Power::unknown) return Held::power_unknown;
  }
  if (rules.only_idle) {
    if (!idle) return Held::idle_unknown;
    if (*idle < static_cast<uint64_t>(rules.idle_minutes) * 60) return Held::in_use;
  }
  return std::nullopt;
}

std::string status_text(const records::AgentCheck& check, std::optional<Held> held) {
  if (check.trouble) return "Trouble: open Corvella to see why";
  if (!check.status) return check.enrolled ? "Starting\u2026" : "This computer is not in a drune yet";
  if (check.status->paused) return std::string(paused_text(held));
  if (check.status->connected) return "Connected";
  return "Connecting\u2026";
}

void set_trouble_reporter(TroubleReporter reporter) {
  std::lock_guard lock(reporter_mu);
  reporter_slot() = std::move(reporter);
}

ComputerSummary agent_tick(agent::Agent& agent, const SettingsFile& settings, const StatusLine* line,
                           const Probes& probes) {
  Settings loaded = load_settings(settings.path);
  Rules rules = normalised(loaded.rules);
  std::optional<uint64_t> idle;
  if (rules.only_idle && probes.idle_seconds) idle = probes.idle_seconds();
  Power power = Power::unknown;
  if (rules.only_mains && probes.power) power = probes.power();
  unsigned minute = probes.minute_of_day ? probes.minute_of_day() % 1440 : 0;
  std::optional<Held> held = hold_reason(rules, minute, power, idle);

  records::AgentCheck check = agent::ensure_agent_running(agent);
  if (check.status && held.has_value() != check.status->paused && !agent::is_leaving(agent)) {
    auto path = held ? agent::pause_path : agent::resume_path;
    if (auto changed = agent::agent_control_call(agent, "POST", path)) check.status = std::move(*changed);
  }

  if (check.found && check.trouble) {
    TroubleReporter reporter;
    {
      std::lock_guard lock(reporter_mu);
      reporter = reporter_slot();
    }
    if (reporter)
      std::thread([reporter] {
        reporter("error", "agent", "the agent keeps stopping, or could not be started");
      }).detach();
  }

  if (line) line->set_text(status_text(check, held));

  ComputerSummary summary;
  summary.agent = std::move(check);
  summary.drune = std::move(loaded.drune);
  summary.rules = rules;
  summary.held = held;
  return summary;
}

std::optional<std::string> find_property(std::string_view output, std::string_view name) {
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=')
      return std::string(line.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<uint64_t> parse_idle_hint(std::string_view output, uint64_t now_us) {
  auto hint = find_property(output, "IdleHint");
  if (hint == "no") return 0;
  if (hint != "yes") return std::nullopt;
  auto since_text = find_property(output, "IdleSinceHint");
  if (!since_text) return std::nullopt;
  std::string since = agent::trim_space(*since_text);
  std::string_view digits = since;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t since_us = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), since_us);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (since_us > now_us) return 0;
  return (now_us - since_us) / 1000000;
}

std::string read_sysfs_text(const fs::path& path) {
  auto text = agent::read_whole_file(path);
  if (!text || !records::valid_utf8(*text)) return "";
  return agent::trim_space(*text);
}

Power read_power_state(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Power::unknown;
  bool external_online = false;
  bool discharging = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::string type = read_sysfs_text(entry / "type");
    if (type == "Mains" || type == "USB" || type == "USB_C" || type == "USB_PD" || type == "Wireless") {
      if (read_sysfs_text(entry / "online") == "1") external_online = true;
    } else if (type == "Battery") {
      if (read_sysfs_text(entry / "scope") == "Device") continue;
      if (read_sysfs_text(entry / "status") == "Discharging") discharging = true;
    }
  }
  return discharging && !external_online ? Power::on_battery : Power::mains;
}

}  // namespace corvella_desktop::rules
