// Texts in the forms the agent's messages use: Go-style quoting and durations.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvella_agent::common {

// The text in double quotes with Go's %q escapes: \" \\ \a \b \f \n \r \t \v, other control
// characters as \x.. (below 0x80), invisible or unprintable characters (other spaces, format
// characters such as bidirectional overrides, private use) as \u.... or \U........, bytes that
// are not UTF-8 as \x.., printable characters as they are.
[[nodiscard]] std::string quote(std::string_view text);

// A duration as Go prints one: "0s", "1.5s", "300ms", "2m0s", "1h30m0s", "1µs", "250ns".
[[nodiscard]] std::string duration_text(std::chrono::nanoseconds d);

// A number in the shortest form that reads back as the same number, as Go's %v prints a float64:
// "6", "0.5", "100000", "1e+06", "1e-05".
[[nodiscard]] std::string number_text(double value);

// JSON from outside is refused when it nests arrays and objects deeper than this: copying or
// writing such a value again recurses once per level.
inline constexpr size_t kJsonDepth = 10'000;

// True when the JSON text opens more than `limit` arrays and objects inside each other (the
// contents of strings skipped).
[[nodiscard]] bool json_too_deep(std::string_view text, size_t limit = kJsonDepth);

// `text` with every byte that does not belong to a UTF-8 character replaced by U+FFFD, so that a
// text keeps its length once it is written as JSON.
[[nodiscard]] std::string valid_utf8(std::string_view text);

// At most `limit` bytes of `text`, ending before a character that would be split.
[[nodiscard]] std::string_view cut_utf8(std::string_view text, size_t limit);

// Leading and trailing ASCII white space removed.
[[nodiscard]] std::string_view trim(std::string_view text);

}  // namespace corvella_agent::common
