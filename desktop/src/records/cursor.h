// A strict pull reader over JSON text, the ground floor of the records library.
//
// Every record is read straight from the text through this cursor, so that nothing is lost on the
// way: a key that comes twice is seen twice, a number keeps its exact spelling (1.0 is not 1), and
// the nesting depth and the text after the value are checked. Strings are checked for valid UTF-8
// and their escapes decoded. The cursor stops at the first fault and keeps its reason.
//
// Used by record.h only; one cursor reads one text on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvella_desktop::records {

// Objects and arrays may be nested this deep in one body (the outermost counts as the first).
inline constexpr int max_depth = 127;

class Cursor {
 public:
  enum class Kind { object, array, string, number, boolean, null, end, bad };
  enum class Step { item, end, fault };

  explicit Cursor(std::string_view text) : text_(text) {}

  // What the next value is, after white space; `bad` for a character that starts no value.
  Kind peek();

  // Containers. `first` belongs to the caller, one per open container, and starts true.
  bool open_object();
  bool open_array();
  // Object: reads the next key and its colon (item), or the closing brace (end).
  Step next_key(bool& first, std::string& key);
  // Array: positions at the next element (item), or reads the closing bracket (end).
  Step next_element(bool& first);

  bool read_string(std::string& out);
  bool read_bool(bool& out);
  bool read_null();
  // A number's exact text; `integral` is false when it has a fraction or an exponent.
  bool read_number(std::string_view& text, bool& integral);

  // Reads any well-formed value and drops it.
  bool skip_value();
  // Reads any well-formed value and gives its exact text.
  bool read_raw(std::string& out);
  // Reads any value into a JSON document: a repeated key keeps its later value; an integer that
  // fits 64 bits stays an integer, every other number becomes a double.
  bool read_any(nlohmann::json& out);

  // After the one value: only white space may follow.
  bool finish();

  // Marks the read as failed (the first reason is kept) and gives false.
  bool fail(std::string reason);
  // Adds the key or "[index]" inside which the failure happened to the reason's path; gives false.
  bool place(std::string_view where);
  bool failed() const { return failed_; }
  // "path: what went wrong", or just what went wrong at the top level.
  std::string reason() const;

 private:
  void skip_space();
  bool enter();
  bool expect_literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  std::string reason_;
  std::string path_;
};

// The double nearest to a JSON number's text (an overflow gives an infinity).
double parse_double(std::string_view number);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// `text` with every broken UTF-8 sequence replaced by one U+FFFD: a stray byte, or the longest
// start of a sequence that breaks off ("\xE2\x82" then 'a' gives U+FFFD then 'a').
std::string repair_utf8(std::string_view text);

// `text` without Unicode white space at either end (the White_Space property).
std::string_view trim_space(std::string_view text);

// The number of Unicode scalar values in valid UTF-8 `text`.
std::size_t count_chars(std::string_view text);

// Whether `text` is empty or holds only Unicode white space.
bool blank(std::string_view text);

}  // namespace corvella_desktop::records
