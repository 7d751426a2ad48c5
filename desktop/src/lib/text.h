// Joining texts without <format> (not available with this compiler): cat("a", 1, "b") == "a1b".
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvella_desktop::lib {

namespace detail {
inline void append(std::string& out, std::string_view s) { out += s; }
inline void append(std::string& out, char c) { out += c; }
inline void append(std::string& out, const char* s) { out += s; }
inline void append(std::string& out, const std::string& s) { out += s; }
template <class B>
  requires std::same_as<B, bool>
void append(std::string& out, B b) {
  out += b ? "true" : "false";
}
template <class N>
  requires(std::integral<N> && !std::same_as<N, bool> && !std::same_as<N, char>)
void append(std::string& out, N n) {
  out += std::to_string(n);
}
}  // namespace detail

template <class... A>
std::string cat(const A&... parts) {
  std::string out;
  (detail::append(out, parts), ...);
  return out;
}

}  // namespace corvella_desktop::lib
