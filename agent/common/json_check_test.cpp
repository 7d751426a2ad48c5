#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "agent/common/json_check.h"
#include "agent/common/text.h"

using corvella_agent::common::json_accepts;
using corvella_agent::common::json_too_deep;
using namespace std::string_literals;

// Each case is answered as the library's own reader answers it: the table states both.
TEST(JsonCheck, AnswersAsTheLibraryReader) {
  struct Case {
    const char* name;
    std::string text;
    bool taken;
  } cases[] = {
      // Values and white space
      {"empty", "", false},
      {"white space only", " \t\r\n", false},
      {"an object", R"({"a":[1,"x",true,false,null,{}],"b":{}})", true},
      {"scalars alone", "0", true},
      {"a string alone", R"("x")", true},
      {"white space around", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n\r\t ", true},
      {"form feed is not white space", "\f{}", false},
      {"vertical tab is not white space", "{}\v", false},
      {"non-breaking space is not white space", "{}\xc2\xa0", false},
      {"two values", "{} {}", false},
      {"trailing byte", "{}x", false},
      {"trailing comma in an array", "[1,]", false},
      {"trailing comma in an object", R"({"a":1,})", false},
      {"missing colon", R"({"a" 1})", false},
      {"a key that is not a string", "{1:2}", false},
      {"a single-quoted string", "{'a':1}", false},
      {"unclosed array", "[1,2", false},
      {"unclosed object", R"({"a":1)", false},
      {"closed by the other bracket", "[1}", false},
      {"an extra closing bracket", "[1]]", false},
      {"a comment", "{} // note", false},
      {"literal cut short", "[tru]", false},
      {"literal run on", "[truex]", false},
      {"capitalised literal", "True", false},
      {"a NUL ends the text after a value", "{}\0garbage"s, true},
      {"a NUL after white space", "[1] \0]"s, true},
      {"a NUL where a value is due", "[\0]"s, false},
      {"a NUL alone", "\0"s, false},
      {"a NUL in a literal", "[nu\0l]"s, false},
      {"a NUL right after a number", "12\0x"s, true},
      {"a byte order mark", "\xef\xbb\xbf{}", true},
      {"a byte order mark cut short", "\xef\xbb{}", false},
      {"a byte order mark later", " \xef\xbb\xbf{}", false},
      // Strings
      {"all escapes", R"(["\" \\ \/ \b \f \n \r \t \u00e9 \uABCD"])", true},
      {"unknown escape", R"(["\a"])", false},
      {"escaped single quote", R"(["\'"])", false},
      {"escape at the end", "[\"\\", false},
      {"short \\u", R"(["\u12"])", false},
      {"\\u with a bad digit", R"(["\u12g4"])", false},
      {"surrogate pair", R"(["\ud83d\ude00"])", true},
      {"lone high surrogate", R"(["\ud83d"])", false},
      {"high surrogate then a letter", R"(["\ud83dx"])", false},
      {"high surrogate then another high", R"(["\ud83d\ud83d"])", false},
      {"high surrogate then a plain escape", R"(["\ud83d\n"])", false},
      {"lone low surrogate", R"(["\ude00"])", false},
      {"escaped NUL", R"(["\u0000"])", true},
      {"raw control character", "[\"a\x01\"]", false},
      {"raw tab", "[\"a\tb\"]", false},
      {"raw NUL in a string", "[\"a\0b\"]"s, false},
      {"raw DEL", "[\"a\x7f\"]", true},
      {"unclosed string", "[\"abc", false},
      // UTF-8 in strings
      {"two, three and four bytes", "[\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\"]", true},
      {"lone continuation byte", "[\"\x80\"]", false},
      {"overlong two bytes", "[\"\xc0\xaf\"]", false},
      {"overlong two bytes, C1", "[\"\xc1\xbf\"]", false},
      {"overlong three bytes", "[\"\xe0\x80\xaf\"]", false},
      {"lowest three-byte form", "[\"\xe0\xa0\x80\"]", true},
      {"overlong four bytes", "[\"\xf0\x80\x80\xaf\"]", false},
      {"lowest four-byte form", "[\"\xf0\x90\x80\x80\"]", true},
      {"encoded high surrogate", "[\"\xed\xa0\x80\"]", false},
      {"encoded low surrogate", "[\"\xed\xbf\xbf\"]", false},
      {"last before the surrogates", "[\"\xed\x9f\xbf\"]", true},
      {"above U+10FFFF", "[\"\xf4\x90\x80\x80\"]", false},
      {"F5 lead byte", "[\"\xf5\x80\x80\x80\"]", false},
      {"FF byte", "[\"\xff\"]", false},
      {"character cut by the quote", "[\"\xe2\x82\"]", false},
      {"character cut by the end", "[\"\xf0\x9f\x98", false},
      {"UTF-8 outside strings", "[\xc3\xa9]", false},
      // Numbers
      {"zero forms", "[0,-0,0.0,-0.0,0e0,0E+0,0e-0]", true},
      {"plain forms", "[1,-1,12.5,1e5,1E5,1e+5,1e-5,-1.5e-7]", true},
      {"leading zero", "[01]", false},
      {"negative leading zero", "[-01]", false},
      {"leading plus", "[+1]", false},
      {"minus alone", "[-]", false},
      {"minus then space", "[- 1]", false},
      {"point first", "[.5]", false},
      {"point last", "[1.]", false},
      {"point before exponent", "[1.e5]", false},
      {"exponent without digits", "[1e]", false},
      {"exponent sign without digits", "[1e+]", false},
      {"two points", "[1.2.3]", false},
      {"hex", "[0x10]", false},
      {"infinity", "[Infinity]", false},
      {"NaN", "[NaN]", false},
      {"beyond 64 bits, still a double", "[123456789012345678901234567890]", true},
      {"below -2^63", "[-9223372036854775809]", true},
      {"largest double", "[1.7976931348623157e308]", true},
      {"rounds down to the largest double", "[1.7976931348623158e308]", true},
      {"rounds up beyond the largest double", "[1.7976931348623159e308]", false},
      {"too large", "[1e309]", false},
      {"too large, negative", "[-1e309]", false},
      {"too large by its digits", "[" + std::string(309, '9') + "]", false},
      {"308 digits", "[" + std::string(308, '9') + "]", true},
      {"huge exponent", "[1e99999999999999999999999]", false},
      {"huge exponent of zero", "[0e99999999999999999999999]", true},
      {"huge exponent of a long zero", "[0.000e99999999999999999999999]", true},
      {"small fraction, large exponent", "[0.0001e313]", false},
      {"small fraction, exponent at the edge", "[0.0001e312]", true},
      {"too small reads as zero", "[1e-400]", true},
      {"huge negative exponent", "[1e-99999999999999999999999]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nlohmann::json::accept(c.text), c.taken) << "the table is wrong: " << c.name;
    EXPECT_EQ(json_accepts(c.text), c.taken) << c.name;
  }
}

// Nesting has no limit and costs no stack; the deepest nesting is what the depth check counts.
TEST(JsonCheck, NestsWithoutLimitAndCountsDepth) {
  struct Case {
    const char* name;
    std::string text;
    bool taken;
    size_t deepest;
  } cases[] = {
      {"scalar", "1", true, 0},
      {"flat", R"({"a":1,"b":"x"})", true, 1},
      {"empty containers count", R"({"a":[],"b":{}})", true, 2},
      {"brackets inside strings", R"({"a":"[[[{{{","b":[["]"]]})", true, 3},
      {"deep arrays", std::string(100'000, '[') + std::string(100'000, ']'), true, 100'000},
      {"deep objects and arrays", [] {
         std::string t;
         for (int i = 0; i < 300; ++i) t += R"({"k":[)";
         t += "1";
         for (int i = 0; i < 300; ++i) t += "]}";
         return t;
       }(), true, 600},
      {"deep and unclosed", std::string(100'000, '['), false, 0},
      {"deep with the wrong closing bracket", std::string(300, '[') + "}" + std::string(299, ']'), false, 0},
  };
  for (const auto& c : cases) {
    size_t deepest = 0;
    EXPECT_EQ(nlohmann::json::accept(c.text), c.taken) << "the table is wrong: " << c.name;
    EXPECT_EQ(json_accepts(c.text, &deepest), c.taken) << c.name;
    if (!c.taken) continue;
    EXPECT_EQ(deepest, c.deepest) << c.name;
    EXPECT_FALSE(json_too_deep(c.text, c.deepest)) << c.name;
    if (c.deepest > 0) {
      EXPECT_TRUE(json_too_deep(c.text, c.deepest - 1)) << c.name;
    }
  }
}
