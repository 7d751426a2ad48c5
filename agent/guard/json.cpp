#include "agent/guard/json.h"

#include <charconv>

namespace corvella_agent::guard::json {
namespace {

constexpr int kMaxDepth = 512;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  common::Result<Value> document() {
    Value v;
    if (auto st = value(v, 0); !st) return std::unexpected(st.error());
    skip_ws();
    if (pos_ != s_.size()) return std::unexpected(err("unexpected text after the value").error());
    return v;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;

  common::Status err(const std::string& what) const {
    return common::fail("invalid JSON at offset " + std::to_string(pos_) + ": " + what);
  }
  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  common::Status value(Value& v, int depth) {
    if (depth > kMaxDepth) return err("nested too deeply");
    skip_ws();
    if (pos_ >= s_.size()) return err("unexpected end");
    char c = s_[pos_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.kind = Value::Kind::String;
      return string(v.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    if (literal("true")) {
      v.kind = Value::Kind::Bool;
      v.boolean = true;
      return {};
    }
    if (literal("false")) {
      v.kind = Value::Kind::Bool;
      return {};
    }
    if (literal("null")) {
      v.kind = Value::Kind::Null;
      return {};
    }
    return err("unexpected character");
  }

  common::Status object(Value& v, int depth) {
    v.kind = Value::Kind::Object;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return err("expected a key");
      std::string key;
      if (auto st = string(key); !st) return st;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return err("expected ':'");
      ++pos_;
      Value member;
      if (auto st = value(member, depth + 1); !st) return st;
      v.members.emplace_back(std::move(key), std::move(member));
      skip_ws();
      if (pos_ >= s_.size()) return err("unexpected end");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return err("expected ',' or '}'");
    }
  }

  common::Status array(Value& v, int depth) {
    v.kind = Value::Kind::Array;
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      Value item;
      if (auto st = value(item, depth + 1); !st) return st;
      v.items.push_back(std::move(item));
      skip_ws();
      if (pos_ >= s_.size()) return err("unexpected end");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return err("expected ',' or ']'");
    }
  }

  common::Status number(Value& v) {
    size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return err("bad number");
    if (s_[pos_] == '0') ++pos_;
    else
      while (digit()) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return err("bad number");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return err("bad number");
      while (digit()) ++pos_;
    }
    v.kind = Value::Kind::Number;
    v.text = std::string(s_.substr(start, pos_ - start));
    return {};
  }

  static void put_utf8(std::string& out, uint32_t cp) {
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

  bool hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    pos_ += 4;
    return true;
  }

  common::Status string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return err("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return err("control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return err("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return err("bad \\u escape");
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate needs its low half; alone it stands for U+FFFD.
            uint32_t lo = 0;
            size_t save = pos_;
            if (s_.substr(pos_, 2) == "\\u" && (pos_ += 2, hex4(lo)) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          put_utf8(out, cp);
          break;
        }
        default: return err("bad escape");
      }
    }
  }
};

}  // namespace

common::Result<Value> parse(std::string_view text) { return Parser(text).document(); }

bool key_equal(std::string_view key, std::string_view field) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    unsigned char a = static_cast<unsigned char>(key[i]);
    char b = field[j];
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a < 0x80) {
      char la = static_cast<char>(a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a);
      if (la != b) return false;
      ++i;
      ++j;
      continue;
    }
    // U+017F (C5 BF) folds onto 's', U+212A (E2 84 AA) onto 'k'.
    if (key.substr(i, 2) == "\xC5\xBF" && b == 's') {
      i += 2;
      ++j;
      continue;
    }
    if (key.substr(i, 3) == "\xE2\x84\xAA" && b == 'k') {
      i += 3;
      ++j;
      continue;
    }
    return false;
  }
  return i == key.size() && j == field.size();
}

common::Status read(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (v.kind != Value::Kind::String) return common::fail("expected a text");
  out = v.text;
  return {};
}

common::Status read(const Value& v, int64_t& out) {
  if (v.is_null()) return {};
  if (v.kind != Value::Kind::Number) return common::fail("expected a number");
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || p != v.text.data() + v.text.size())
    return common::fail("number " + v.text + " is not a 64-bit integer");
  out = n;
  return {};
}

common::Status read(const Value& v, bool& out) {
  if (v.is_null()) return {};
  if (v.kind != Value::Kind::Bool) return common::fail("expected true or false");
  out = v.boolean;
  return {};
}

}  // namespace corvella_agent::guard::json
