// A check of JSON text that builds nothing: the same answer as nlohmann::json::accept, at the cost
// of one pass over the bytes with no allocation for values nested up to 256 deep.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvella_agent::common {

// True exactly when nlohmann::json::accept(text) is (comments not allowed): one JSON value of
// RFC 8259 with white space (space, tab, line feed, carriage return) around it, after an optional
// UTF-8 byte order mark. Strings are UTF-8 as RFC 3629 has it (no overlong forms, no encoded
// surrogates, nothing above U+10FFFF), with no control characters; a \u escape of a high surrogate
// is followed by one of a low surrogate. A number whose value is too large for a double is
// refused; one too small reads as zero and is taken. Nesting has no limit. A NUL byte where a
// token could start ends the text: what follows it is not read.
//
// `deepest`, when given and the text is taken, is set to how deep arrays and objects nest in it.
[[nodiscard]] bool json_accepts(std::string_view text, size_t* deepest = nullptr);

}  // namespace corvella_agent::common
