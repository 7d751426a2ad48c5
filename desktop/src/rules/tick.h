// The supervision tick: the one place that decides whether the agent may work. Each run reads the
// owner's rules from settings.json, measures what they need (idle time, power, the minute of the
// day), works out the hold reason, makes sure the agent runs, pauses or resumes it when its paused
// flag disagrees, sets the tray's status line, hands an agent that keeps failing to the crash
// reporter, and gives the computer view. Nothing is kept between runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/agent/agent.h"
#include "desktop/src/lib/state.h"
#include "desktop/src/records/computer.h"
#include "desktop/src/rules/settings.h"

namespace corvella_desktop::rules {

using records::ComputerSummary;
using records::Held;

enum class Power { mains, on_battery, unknown };

// The measurements of one run. Each is asked only when a rule needs it; tests replace them.
struct Probes {
  std::function<std::optional<uint64_t>()> idle_seconds;  // none: unknown
  std::function<Power()> power;
  std::function<unsigned()> minute_of_day;                 // 0..1439, local time
};

// loginctl answers at once; one that hangs must not hold the tick for good.
inline constexpr std::chrono::milliseconds loginctl_limit{10'000};

// The computer's own: loginctl for the session's idle hint (given up after `loginctl_wait`),
// /sys/class/power_supply, local time.
[[nodiscard]] Probes system_probes(std::chrono::milliseconds loginctl_wait = loginctl_limit);

// The hold reason for `rules` (already normalised) and the measurements, in the order of
// precedence: by_hand, outside_hours, on_battery, power_unknown, idle_unknown, in_use; none when
// nothing holds the agent.
[[nodiscard]] std::optional<Held> hold_reason(const Rules& rules, unsigned minute, Power power,
                                              std::optional<uint64_t> idle_seconds);

// The tray's status text for a check (after any pause or resume) and the hold reason.
[[nodiscard]] std::string status_text(const records::AgentCheck& check, std::optional<Held> held);

// One run of the tick. `line` may be null (no tray yet). Never fails.
[[nodiscard]] ComputerSummary agent_tick(agent::Agent& agent, const SettingsFile& settings, const StatusLine* line,
                                         const Probes& probes = system_probes());

// Where the tick hands an agent in trouble to the crash reporter: the setup step fills it when a
// reporter is made. The tick calls it on a new detached thread with the level "error", the place
// "agent" and a fixed message, never with the trouble text itself.
using TroubleReporter = std::function<void(std::string_view level, std::string_view place, std::string_view message)>;
void set_trouble_reporter(TroubleReporter reporter);

// The value of the first line "name=value" of `output` (lines end at a line feed; a carriage
// return before it belongs to the line end), untrimmed; none when no line has that form.
[[nodiscard]] std::optional<std::string> find_property(std::string_view output, std::string_view name);

// Idle seconds from `loginctl show-session` output: IdleHint "no" is 0; "yes" counts from
// IdleSinceHint (microseconds since the epoch) to `now_us`, 0 when that lies ahead; anything else
// is unknown.
[[nodiscard]] std::optional<uint64_t> parse_idle_hint(std::string_view output, uint64_t now_us);

// A small file under /sys, trimmed; "" when it cannot be read or is not UTF-8.
[[nodiscard]] std::string read_sysfs_text(const std::filesystem::path& path);

// The power state from a power-supply folder laid out as /sys/class/power_supply.
[[nodiscard]] Power read_power_state(const std::filesystem::path& folder);

}  // namespace corvella_desktop::rules
