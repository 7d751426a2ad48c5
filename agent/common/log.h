// The agent's log: one line per message on standard error, "corvella-agent: ", the local date and
// time (year/month/day hours:minutes:seconds), then the message. The device token, once known,
// is replaced by "[token]" in every line. Safe to call from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace corvella_agent::common {

// Writes one log line.
void log(std::string_view message);

// Remembers the device token so that it never appears in a log line. Empty forgets it.
void set_log_secret(std::string token);

// Every occurrence of `secret` in `text` replaced by `with` (nothing happens for an empty secret).
[[nodiscard]] std::string scrub(std::string_view text, std::string_view secret,
                                std::string_view with = "[token]");

// Tests may catch the finished lines (already scrubbed, with prefix and time, no newline).
// Pass an empty function to write to standard error again.
void set_log_sink(std::function<void(const std::string&)> sink);

}  // namespace corvella_agent::common
