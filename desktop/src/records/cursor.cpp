#include "desktop/src/records/cursor.h"

#include <charconv>
#include <cstdlib>

namespace corvella_desktop::records {
namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not one; `cp` gets its code point.
std::size_t utf8_sequence(std::string_view s, std::size_t i, uint32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The length of the longest start of a well-formed sequence at `s[i]` (at least 1), for a place
// where no whole sequence stands: such a broken sequence is replaced by one U+FFFD, not one per
// byte ("\xE2\x82" is one broken character).
std::size_t broken_sequence(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  while (n <= need && i + n < s.size()) {
    auto b = static_cast<unsigned char>(s[i + n]);
    if (n == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
    ++n;
  }
  return n;
}

bool unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  uint32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  uint32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += broken_sequence(text, i);
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_space(std::string_view text) {
  uint32_t cp;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = utf8_sequence(text, start, cp);
    if (n == 0 || !unicode_space(cp)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last sequence.
    std::size_t first = end - 1;
    while (first > start && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) --first;
    std::size_t n = utf8_sequence(text, first, cp);
    if (n != end - first || !unicode_space(cp)) break;
    end = first;
  }
  return text.substr(start, end - start);
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

bool blank(std::string_view text) {
  uint32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence(text, i, cp);
    if (n == 0 || !unicode_space(cp)) return false;
    i += n;
  }
  return true;
}

bool Cursor::fail(std::string reason) {
  if (!failed_) {
    failed_ = true;
    reason_ = std::move(reason);
  }
  return false;
}

bool Cursor::place(std::string_view where) {
  if (!path_.empty() && path_[0] != '[') path_.insert(path_.begin(), '.');
  path_.insert(0, where);
  return false;
}

std::string Cursor::reason() const { return path_.empty() ? reason_ : path_ + ": " + reason_; }

void Cursor::skip_space() {
  while (pos_ < text_.size() && json_space(text_[pos_])) ++pos_;
}

Cursor::Kind Cursor::peek() {
  skip_space();
  if (pos_ >= text_.size()) return Kind::end;
  switch (text_[pos_]) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    default: return text_[pos_] == '-' || digit(text_[pos_]) ? Kind::number : Kind::bad;
  }
}

bool Cursor::enter() {
  if (++depth_ > max_depth) return fail("nested more than 127 levels deep");
  ++pos_;
  return true;
}

bool Cursor::open_object() {
  if (peek() != Kind::object) return fail("expected an object");
  return enter();
}

bool Cursor::open_array() {
  if (peek() != Kind::array) return fail("expected an array");
  return enter();
}

Cursor::Step Cursor::next_key(bool& first, std::string& key) {
  skip_space();
  if (pos_ >= text_.size()) return fail("the text ends inside an object"), Step::fault;
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return Step::end;
  }
  if (!first) {
    if (text_[pos_] != ',') return fail("expected ',' or '}' in an object"), Step::fault;
    ++pos_;
    skip_space();
  }
  first = false;
  if (pos_ >= text_.size() || text_[pos_] != '"') return fail("expected a key"), Step::fault;
  if (!read_string(key)) return Step::fault;
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected ':' after a key"), Step::fault;
  ++pos_;
  return Step::item;
}

Cursor::Step Cursor::next_element(bool& first) {
  skip_space();
  if (pos_ >= text_.size()) return fail("the text ends inside an array"), Step::fault;
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return Step::end;
  }
  if (!first) {
    if (text_[pos_] != ',') return fail("expected ',' or ']' in an array"), Step::fault;
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') return fail("a ',' before ']'"), Step::fault;
  }
  first = false;
  return Step::item;
}

bool Cursor::read_string(std::string& out) {
  if (peek() != Kind::string) return fail("expected a string");
  ++pos_;
  out.clear();
  while (true) {
    if (pos_ >= text_.size()) return fail("the text ends inside a string");
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) return fail("a control character inside a string");
    if (c != '\\') {
      uint32_t cp;
      std::size_t n = utf8_sequence(text_, pos_, cp);
      if (n == 0) return fail("a string that is not valid UTF-8");
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    if (++pos_ >= text_.size()) return fail("the text ends inside a string");
    switch (text_[pos_++]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](uint32_t& v) {
          if (pos_ + 4 > text_.size()) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_value(text_[pos_ + k]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<uint32_t>(h);
          }
          pos_ += 4;
          return true;
        };
        uint32_t cp;
        if (!hex4(cp)) return fail("a bad \\u escape");
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("a lone surrogate escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return fail("a lone surrogate escape");
          pos_ += 2;
          if (!hex4(low)) return fail("a bad \\u escape");
          if (low < 0xDC00 || low > 0xDFFF) return fail("a lone surrogate escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return fail("a bad escape in a string");
    }
  }
}

bool Cursor::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail("not a JSON value");
  pos_ += word.size();
  return true;
}

bool Cursor::read_bool(bool& out) {
  if (peek() != Kind::boolean) return fail("expected a boolean");
  if (text_[pos_] == 't') {
    out = true;
    return expect_literal("true");
  }
  out = false;
  return expect_literal("false");
}

bool Cursor::read_null() {
  if (peek() != Kind::null) return fail("expected null");
  return expect_literal("null");
}

bool Cursor::read_number(std::string_view& number, bool& integral) {
  if (peek() != Kind::number) return fail("expected a number");
  std::size_t start = pos_;
  integral = true;
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size() || !digit(text_[pos_])) return fail("a malformed number");
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < text_.size() && digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= text_.size() || !digit(text_[pos_])) return fail("a malformed number");
    while (pos_ < text_.size() && digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size() || !digit(text_[pos_])) return fail("a malformed number");
    while (pos_ < text_.size() && digit(text_[pos_])) ++pos_;
  }
  number = text_.substr(start, pos_ - start);
  return true;
}

bool Cursor::read_raw(std::string& out) {
  skip_space();
  std::size_t start = pos_;
  if (!skip_value()) return false;
  out.assign(text_.substr(start, pos_ - start));
  return true;
}

bool Cursor::skip_value() {
  std::string scratch;
  switch (peek()) {
    case Kind::object: {
      if (!open_object()) return false;
      bool first = true;
      while (true) {
        Step s = next_key(first, scratch);
        if (s == Step::end) return true;
        if (s == Step::fault || !skip_value()) return false;
      }
    }
    case Kind::array: {
      if (!open_array()) return false;
      bool first = true;
      while (true) {
        Step s = next_element(first);
        if (s == Step::end) return true;
        if (s == Step::fault || !skip_value()) return false;
      }
    }
    case Kind::string: return read_string(scratch);
    case Kind::boolean: {
      bool b;
      return read_bool(b);
    }
    case Kind::null: return read_null();
    case Kind::number: {
      std::string_view n;
      bool integral;
      return read_number(n, integral);
    }
    case Kind::end: return fail("the text ends where a value belongs");
    case Kind::bad: break;
  }
  return fail("not a JSON value");
}

double parse_double(std::string_view number) {
  double v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // strtod gives the infinity or the zero that the value overflows or underflows to.
    std::string copy(number);
    v = std::strtod(copy.c_str(), nullptr);
  }
  return v;
}

bool Cursor::read_any(nlohmann::json& out) {
  switch (peek()) {
    case Kind::object: {
      if (!open_object()) return false;
      out = nlohmann::json::object();
      bool first = true;
      std::string key;
      while (true) {
        Step s = next_key(first, key);
        if (s == Step::end) return true;
        if (s == Step::fault) return false;
        nlohmann::json member;
        if (!read_any(member)) return false;
        out[key] = std::move(member);  // a repeated key keeps its later value
      }
    }
    case Kind::array: {
      if (!open_array()) return false;
      out = nlohmann::json::array();
      bool first = true;
      while (true) {
        Step s = next_element(first);
        if (s == Step::end) return true;
        if (s == Step::fault) return false;
        nlohmann::json element;
        if (!read_any(element)) return false;
        out.push_back(std::move(element));
      }
    }
    case Kind::string: {
      std::string s;
      if (!read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case Kind::boolean: {
      bool b;
      if (!read_bool(b)) return false;
      out = b;
      return true;
    }
    case Kind::null:
      out = nullptr;
      return read_null();
    case Kind::number: {
      std::string_view n;
      bool integral;
      if (!read_number(n, integral)) return false;
      const char* b = n.data();
      const char* e = n.data() + n.size();
      if (integral) {
        int64_t i;
        if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
          out = i;
          return true;
        }
        uint64_t u;
        if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
          out = u;
          return true;
        }
      }
      out = parse_double(n);
      return true;
    }
    case Kind::end: return fail("the text ends where a value belongs");
    case Kind::bad: break;
  }
  return fail("not a JSON value");
}

bool Cursor::finish() {
  skip_space();
  if (pos_ != text_.size()) return fail("text after the value");
  return true;
}

}  // namespace corvella_desktop::records
