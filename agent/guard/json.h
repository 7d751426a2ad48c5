// A small JSON reader for the signed documents. Unlike a map-based DOM it keeps every member of an
// object in the order written, duplicates included, so that the documents can be read the lenient
// way they are defined: keys matched without regard to case, a repeated key counting with its last
// value, unknown keys ignored. Numbers keep their literal text so integers are read exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/common/error.h"

namespace corvella_agent::guard::json {

struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // the decoded string, or a number's literal
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  bool is_null() const { return kind == Kind::Null; }

  // Declared here and defaulted below, where Value is complete: clang with libstdc++ refuses the
  // implicit ones of a type that holds pairs of itself.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Parses one JSON text (RFC 8259: no comments, no trailing commas; white space around it only).
[[nodiscard]] common::Result<Value> parse(std::string_view text);

// Key comparison of the documents: ASCII letters without regard to case, and the two non-ASCII
// characters that fold onto ASCII letters (U+017F long s, U+212A Kelvin sign).
[[nodiscard]] bool key_equal(std::string_view key, std::string_view field);

// Field readers: a JSON null leaves the field as it is, a value of the wrong kind is an error.
[[nodiscard]] common::Status read(const Value& v, std::string& out);
[[nodiscard]] common::Status read(const Value& v, int64_t& out);
[[nodiscard]] common::Status read(const Value& v, bool& out);

}  // namespace corvella_agent::guard::json
