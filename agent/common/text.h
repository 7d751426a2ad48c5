// Texts in the forms the agent's messages use: Go-style quoting and durations.
#pragma once

#include <chrono>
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

// Leading and trailing ASCII white space removed.
[[nodiscard]] std::string_view trim(std::string_view text);

}  // namespace corvella_agent::common
