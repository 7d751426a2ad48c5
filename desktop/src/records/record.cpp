#include "desktop/src/records/record.h"

#include <cmath>

namespace corvella_desktop::records::detail {

void write_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // Our own texts (a host name, a file's line) may hold bytes that are not UTF-8; the page must
  // still get valid JSON, so such bytes become U+FFFD.
  std::string repaired;
  if (!valid_utf8(text)) {
    repaired = repair_utf8(text);
    text = repaired;
  }
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Plain decimals across the range that sizes and speeds live in, an exponent outside it; both
  // in the shortest form that reads back to the same value.
  char buf[400];
  double magnitude = std::fabs(value);
  auto format = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16) ? std::chars_format::fixed
                                                                           : std::chars_format::scientific;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // A whole value keeps a fractional part so that it reads back as a floating-point number.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

void write_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(value.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<uint64_t>()); break;
    case Json::value_t::number_float: write_double(out, value.get<double>()); break;
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ',';
        first = false;
        write_json(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      // The document's object map keeps its members in ascending byte order of their keys.
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_string(out, k);
        out += ':';
        write_json(out, v);
      }
      out += '}';
      break;
    }
    case Json::value_t::binary: out += "null"; break;
  }
}

}  // namespace corvella_desktop::records::detail

namespace corvella_desktop::records {

std::string write_body(const Json& body) {
  std::string out;
  detail::write_json(out, body);
  return out;
}

}  // namespace corvella_desktop::records
