#include "agent/common/json_check.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

namespace corvella_agent::common {

namespace {

// Which containers are open: one bit a level, set for an object. The first 256 levels need no
// allocation.
class Open {
 public:
  void push(bool object) {
    size_t word = depth_ / 64;
    uint64_t bit = uint64_t{1} << (depth_ % 64);
    uint64_t& w = word < kInline ? inline_[word] : spill(word);
    w = object ? (w | bit) : (w & ~bit);
    ++depth_;
    if (depth_ > deepest_) deepest_ = depth_;
  }
  void pop() { --depth_; }
  // An empty container, opened and closed at once.
  void opened_empty() {
    if (depth_ + 1 > deepest_) deepest_ = depth_ + 1;
  }
  [[nodiscard]] bool empty() const { return depth_ == 0; }
  [[nodiscard]] bool object() const {
    size_t i = depth_ - 1, word = i / 64;
    uint64_t w = word < kInline ? inline_[word] : more_[word - kInline];
    return (w >> (i % 64)) & 1;
  }
  [[nodiscard]] size_t deepest() const { return deepest_; }

 private:
  static constexpr size_t kInline = 4;
  uint64_t& spill(size_t word) {
    if (more_.size() <= word - kInline) more_.resize(word - kInline + 1);
    return more_[word - kInline];
  }
  std::array<uint64_t, kInline> inline_{};
  std::vector<uint64_t> more_;
  size_t depth_ = 0;
  size_t deepest_ = 0;
};

// Bytes that end the plain run of a string: controls, the quote, the backslash, and every byte of a
// character beyond ASCII.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

class Scanner {
 public:
  Scanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool run(size_t* deepest) {
    if (p_ != end_ && *p_ == 0xEF) {  // a byte order mark, whole or not at all
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
      p_ += 3;
    }
    Open open;
  value:
    space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        bool object = *p_++ == '{';
        space();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          open.opened_empty();
          goto after;
        }
        open.push(object);
        if (object) goto key;
        goto value;
      }
      case '"':
        if (!string()) return false;
        goto after;
      case 't':
        if (!word("true")) return false;
        goto after;
      case 'f':
        if (!word("false")) return false;
        goto after;
      case 'n':
        if (!word("null")) return false;
        goto after;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          if (!number()) return false;
          goto after;
        }
        return false;
    }
  key:
    space();
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    goto value;
  after:
    space();
    if (open.empty()) {
      // Done: the end, or a NUL byte, which the reader takes as the end.
      if (p_ != end_ && *p_ != 0) return false;
      if (deepest) *deepest = open.deepest();
      return true;
    }
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      if (open.object()) goto key;
      goto value;
    }
    if (*p_ == (open.object() ? '}' : ']')) {
      ++p_;
      open.pop();
      goto after;
    }
    return false;
  }

 private:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size()) return false;
    for (char c : w) {
      if (*p_++ != static_cast<unsigned char>(c)) return false;
    }
    return true;
  }

  bool cont(size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) const {
    return p_ + k < end_ && p_[k] >= lo && p_[k] <= hi;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned char c = *p_++;
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // From the opening quote to past the closing one.
  bool string() {
    ++p_;
    for (;;) {
      while (p_ != end_ && !kStringStop[*p_]) ++p_;
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ == end_) return false;
        switch (*p_++) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            break;
          case 'u': {
            int cp = hex4();
            if (cp < 0) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
              p_ += 2;
              int low = hex4();
              if (low < 0xDC00 || low > 0xDFFF) return false;
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return false;
            }
            break;
          }
          default:
            return false;
        }
        continue;
      }
      // A character beyond ASCII, in the forms of RFC 3629.
      size_t n;
      if (c >= 0xC2 && c <= 0xDF) n = cont(1) ? 2 : 0;
      else if (c == 0xE0) n = cont(1, 0xA0) && cont(2) ? 3 : 0;
      else if (c == 0xED) n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
      else if (c >= 0xE1 && c <= 0xEF) n = cont(1) && cont(2) ? 3 : 0;
      else if (c == 0xF0) n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
      else if (c == 0xF4) n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
      else if (c >= 0xF1 && c <= 0xF3) n = cont(1) && cont(2) && cont(3) ? 4 : 0;
      else n = 0;
      if (n == 0) return false;
      p_ += n;
    }
  }

  size_t digits() {
    const unsigned char* from = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return static_cast<size_t>(p_ - from);
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, and no larger than a double holds.
  bool number() {
    const unsigned char* from = p_;
    if (*p_ == '-') ++p_;
    const unsigned char* whole = p_;
    size_t whole_digits = digits();
    if (whole_digits == 0 || (*whole == '0' && whole_digits > 1)) {
      // "-" alone, or a leading zero: "01" reads as 0 then 1, which no place takes after a value.
      if (whole_digits == 0) return false;
      p_ = whole + 1;
      return true;
    }
    // The power of ten of the first digit that is not zero; none: the value is zero.
    bool zero = *whole == '0';
    int64_t lead = zero ? 0 : static_cast<int64_t>(whole_digits) - 1;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const unsigned char* fraction = p_;
      if (digits() == 0) return false;
      if (zero) {
        for (const unsigned char* f = fraction; f != p_; ++f) {
          if (*f != '0') {
            zero = false;
            lead = -static_cast<int64_t>(f - fraction) - 1;
            break;
          }
        }
      }
    }
    int64_t exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      const unsigned char* e = p_;
      if (digits() == 0) return false;
      for (; e != p_; ++e) {
        if (exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (*e - '0');
      }
      if (negative) exponent = -exponent;
    }
    if (zero) return true;
    // The value lies in [10^power, 10^(power+1)); a double holds up to about 1.8e308.
    int64_t power = lead + exponent;
    if (power < 308) return true;
    if (power > 308) return false;
    double value;
    auto [at, ec] = std::from_chars(reinterpret_cast<const char*>(from), reinterpret_cast<const char*>(p_), value);
    return ec != std::errc::result_out_of_range;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

bool json_accepts(std::string_view text, size_t* deepest) { return Scanner(text).run(deepest); }

}  // namespace corvella_agent::common
