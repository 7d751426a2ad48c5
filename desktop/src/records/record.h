// The records engine: one set of reading and writing rules for every JSON record that the desktop
// program exchanges with the service, the agent and the page.
//
// A record is a plain struct that declares its keys once, in its own order, as a field table:
//
//   struct Account {
//     std::string id;
//     std::optional<std::string> email;
//     bool confirmed = false;                       // a defaulted key's default is its initialiser
//     static constexpr std::string_view record_name = "Account";
//     static constexpr std::size_t shortest = 2;     // the shortest array form it accepts
//     static constexpr auto fields() {
//       return std::tuple{required("id", &Account::id), optional("email", &Account::email),
//                         defaulted("confirmed", &Account::confirmed)};
//     }
//   };
//
// Reading (`read<T>`, `read_reply<T>`, `read_argument<T>`) and writing (`write`, `write_body`) are
// generic over these tables. Value types: std::string (text), bool, int64_t, uint64_t, uint32_t,
// uint16_t, double (any JSON number), nlohmann::json (any JSON value), std::vector<X> (list),
// another record; an optional key holds std::optional<X>. Write-only records (the answers to the
// page) use `field` and need no `shortest`. Enumerations are written through an ADL `word(e)`.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/records/cursor.h"

namespace corvella_desktop::records {

using Json = nlohmann::json;  // objects keep their members in ascending byte order of the keys

// One JSON value kept exactly as it came, for values this program passes on without looking into
// them: its bytes, its members' order and its numbers' spelling are written back unchanged.
struct RawJson {
  std::string text = "null";  // always one well-formed JSON value, without white space around it
  bool operator==(const RawJson&) const = default;
  [[nodiscard]] bool is_null() const { return text == "null"; }
};

// Why a text or value could not be read as the record asked for.
struct Unreadable {
  std::string reason;
};

template <class T>
using Read = std::expected<T, Unreadable>;

// ---------------------------------------------------------------------------------------------
// Field tables

enum class Presence { required, optional, defaulted };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Presence::required};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Presence::optional};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, Presence::defaulted};
}
// A key of a record that is only ever written.
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, Presence::required};
}

namespace detail {

template <class T>
concept RecordType = requires { T::fields(); T::record_name; };

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
  using element = T;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
  using element = T;
};

template <class T>
constexpr bool is_integer_v = std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                              std::is_same_v<T, uint32_t> || std::is_same_v<T, uint16_t>;

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, int64_t>) return "a signed 64-bit integer";
  if constexpr (std::is_same_v<T, uint64_t>) return "an unsigned 64-bit integer";
  if constexpr (std::is_same_v<T, uint32_t>) return "an unsigned 32-bit integer";
  if constexpr (std::is_same_v<T, uint16_t>) return "an unsigned 16-bit integer";
}

template <class T>
bool read_value(Cursor& c, T& out);

template <class T>
bool read_integer(Cursor& c, T& out) {
  std::string_view text;
  bool integral;
  if (c.peek() != Cursor::Kind::number) return c.fail(std::string("expected ") + std::string(integer_name<T>()));
  if (!c.read_number(text, integral)) return false;
  if (!integral) return c.fail(std::string("expected ") + std::string(integer_name<T>()) + ", not " + std::string(text));
  const char* b = text.data();
  const char* e = text.data() + text.size();
  if constexpr (std::is_signed_v<T>) {
    auto r = std::from_chars(b, e, out);
    if (r.ec != std::errc() || r.ptr != e)
      return c.fail(std::string(text) + " is out of range for " + std::string(integer_name<T>()));
  } else {
    bool negative = *b == '-';
    if (negative) ++b;
    auto r = std::from_chars(b, e, out);
    if (r.ec != std::errc() || r.ptr != e || (negative && out != 0))
      return c.fail(std::string(text) + " is out of range for " + std::string(integer_name<T>()));
  }
  return true;
}

template <RecordType R>
bool read_record(Cursor& c, R& out);

template <class T>
bool read_value(Cursor& c, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return c.read_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return c.read_bool(out);
  } else if constexpr (is_integer_v<T>) {
    return read_integer(c, out);
  } else if constexpr (std::is_same_v<T, double>) {
    std::string_view text;
    bool integral;
    if (c.peek() != Cursor::Kind::number) return c.fail("expected a number");
    if (!c.read_number(text, integral)) return false;
    out = parse_double(text);
    return true;
  } else if constexpr (std::is_same_v<T, Json>) {
    return c.read_any(out);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return c.read_raw(out.text);
  } else if constexpr (is_optional<T>::value) {
    if (c.peek() == Cursor::Kind::null) {
      out.reset();
      return c.read_null();
    }
    return read_value(c, out.emplace());
  } else if constexpr (is_vector<T>::value) {
    if (c.peek() != Cursor::Kind::array) return c.fail("expected a list");
    if (!c.open_array()) return false;
    out.clear();
    bool first = true;
    for (std::size_t i = 0;; ++i) {
      auto step = c.next_element(first);
      if (step == Cursor::Step::end) return true;
      if (step == Cursor::Step::fault) return false;
      if (!read_value(c, out.emplace_back())) return c.place("[" + std::to_string(i) + "]");
    }
  } else {
    static_assert(RecordType<T>, "no reader for this type");
    return read_record(c, out);
  }
}

// Reads the field at `index` of `R`'s table from the cursor into `out`.
template <class R, std::size_t I>
bool read_field_at(Cursor& c, R& out) {
  constexpr auto f = std::get<I>(R::fields());
  // An optional key holds std::optional<X>, whose reader takes null as none; every other
  // reader refuses null as a value of the wrong type (an any-JSON value holds it).
  return read_value(c, out.*(f.member));
}

template <class R, std::size_t... I>
bool read_field(Cursor& c, R& out, std::size_t index, std::index_sequence<I...>) {
  bool ok = false;
  ((index == I ? (ok = read_field_at<R, I>(c, out), true) : false) || ...);
  return ok;
}

template <class R, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> keys_of(std::index_sequence<I...>) {
  return {std::get<I>(R::fields()).key...};
}
template <class R, std::size_t... I>
constexpr std::array<Presence, sizeof...(I)> presences_of(std::index_sequence<I...>) {
  return {std::get<I>(R::fields()).presence...};
}

template <RecordType R>
bool read_record(Cursor& c, R& out) {
  constexpr std::size_t n = std::tuple_size_v<decltype(R::fields())>;
  using Seq = std::make_index_sequence<n>;
  constexpr auto keys = keys_of<R>(Seq{});
  constexpr auto presences = presences_of<R>(Seq{});
  std::array<bool, n> seen{};
  auto kind = c.peek();
  if (kind == Cursor::Kind::object) {
    if (!c.open_object()) return false;
    bool first = true;
    std::string key;
    while (true) {
      auto step = c.next_key(first, key);
      if (step == Cursor::Step::end) break;
      if (step == Cursor::Step::fault) return false;
      std::size_t i = 0;
      while (i < n && keys[i] != key) ++i;
      if (i == n) {
        if (!c.skip_value()) return false;
        continue;
      }
      if (seen[i]) return c.fail(std::string(R::record_name) + ": the key " + key + " is given twice");
      seen[i] = true;
      if (!read_field(c, out, i, Seq{})) return c.place(keys[i]);
    }
  } else if (kind == Cursor::Kind::array) {
    if (!c.open_array()) return false;
    bool first = true;
    std::size_t count = 0;
    while (true) {
      auto step = c.next_element(first);
      if (step == Cursor::Step::end) break;
      if (step == Cursor::Step::fault) return false;
      if (count == n)
        return c.fail(std::string(R::record_name) + ": an array of more than " + std::to_string(n) +
                      " elements");
      seen[count] = true;
      if (!read_field(c, out, count, Seq{})) return c.place(keys[count]);
      ++count;
    }
    if (count < R::shortest)
      return c.fail(std::string(R::record_name) + ": an array of fewer than " +
                    std::to_string(R::shortest) + " elements");
  } else {
    return c.fail("expected " + std::string(R::record_name) + " as an object or an array");
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!seen[i] && presences[i] == Presence::required)
      return c.fail(std::string(R::record_name) + ": the key " + std::string(keys[i]) + " is missing");
  return true;
}

// ---------------------------------------------------------------------------------------------
// Writing

void write_string(std::string& out, std::string_view text);
void write_double(std::string& out, double value);
void write_json(std::string& out, const Json& value);

template <class T>
void write_value(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    write_string(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (is_integer_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    write_double(out, v);
  } else if constexpr (std::is_same_v<T, Json>) {
    write_json(out, v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    out += v.text;
  } else if constexpr (std::is_enum_v<T>) {
    write_string(out, word(v));
  } else if constexpr (is_optional<T>::value) {
    if (v)
      write_value(out, *v);
    else
      out += "null";
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      write_value(out, e);
    }
    out += ']';
  } else {
    static_assert(requires { T::fields(); }, "no writer for this type");
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : ",", first = false, write_string(out, f.key), out += ':',
            write_value(out, v.*(f.member))),
           ...);
        },
        T::fields());
    out += '}';
  }
}

template <class T>
Json to_json_value(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || is_integer_v<T> ||
                std::is_same_v<T, double> || std::is_same_v<T, Json>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return Json::parse(v.text);
  } else if constexpr (std::is_enum_v<T>) {
    return Json(std::string(word(v)));
  } else if constexpr (is_optional<T>::value) {
    return v ? to_json_value(*v) : Json(nullptr);
  } else if constexpr (is_vector<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(to_json_value(e));
    return a;
  } else {
    Json o = Json::object();
    std::apply([&](const auto&... f) { ((o[std::string(f.key)] = to_json_value(v.*(f.member))), ...); },
               T::fields());
    return o;
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The interface

// Reads one JSON text as `T`: one value, white space around it, nothing after it.
template <class T>
Read<T> read(std::string_view text) {
  Cursor c(text);
  T out{};
  if (!detail::read_value(c, out) || !c.finish()) return std::unexpected(Unreadable{c.reason()});
  return out;
}

// Reads the body of a successful service reply as `T`: a body that is empty or only white space
// reads as the JSON text null, which no record accepts.
template <class T>
Read<T> read_reply(std::string_view body) {
  return read<T>(blank(body) ? std::string_view("null") : body);
}

// Reads a value that has already been parsed (a page argument, or a member of one) as `T`, by the
// same rules as JSON text.
template <class T>
Read<T> read_parsed(const Json& value) {
  return read<T>(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Reads the argument `name` of a page call. For an argument of type std::optional<X>, absent and
// null read as none; every other argument must be present.
template <class T>
Read<T> read_argument(const Json& args, std::string_view name) {
  const Json* value = nullptr;
  if (args.is_object())
    if (auto it = args.find(std::string(name)); it != args.end()) value = &*it;
  if constexpr (detail::is_optional<T>::value) {
    if (!value || value->is_null()) return T{};
  }
  if (!value) return std::unexpected(Unreadable{"missing required key " + std::string(name)});
  return read_parsed<T>(*value);
}

// Writes a value as compact JSON: records as objects with every key in their order (none as
// null), lists as arrays, any-JSON values with their object members in ascending key order.
template <class T>
std::string write(const T& value) {
  std::string out;
  detail::write_value(out, value);
  return out;
}

// A record or value as a JSON document, to be placed into a request body.
template <class T>
Json to_json(const T& value) {
  return detail::to_json_value(value);
}

// Writes a request body: compact, every object's keys in ascending byte order.
std::string write_body(const Json& body);

// The first element of `list` whose `member` equals `id` byte for byte, or none.
template <class T, class M>
std::optional<T> first_match(const std::vector<T>& list, M T::*member, std::string_view id) {
  for (const auto& e : list)
    if (std::string_view(e.*member) == id) return e;
  return std::nullopt;
}

}  // namespace corvella_desktop::records
