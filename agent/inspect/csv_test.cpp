#include "agent/inspect/csv.h"

#include <gtest/gtest.h>

namespace corvella_agent::inspect {
namespace {

using Rows = std::vector<std::vector<std::string>>;

TEST(Csv, Records) {
  struct Case {
    const char* what;
    std::string text;
    Rows want;
  };
  const Case cases[] = {
      {"plain with leading spaces dropped", "a, b,  c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"trailing spaces stay", "a ,b \n", {{"a ", "b "}}},
      {"crlf and no final line feed", "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"blank lines skipped", "\n\na\n\n\nb\n", {{"a"}, {"b"}}},
      {"any number of fields", "a\nb,c,d,e,f\n", {{"a"}, {"b", "c", "d", "e", "f"}}},
      {"quotes, doubled quotes, separators and line breaks inside", "\"x, y\", \"say \"\"hi\"\"\",\"l1\nl2\"\n",
       {{"x, y", "say \"hi\"", "l1\nl2"}}},
      {"empty fields", ",,\n", {{"", "", ""}}},
      {"a trailing separator gives an empty last field", "a,", {{"a", ""}}},
      {"white space only field ends the line", "a,   \nb\n", {{"a", ""}, {"b"}}},
      {"a bare quote is not CSV", "ab\"c,d\n", {}},
      {"text after a closing quote is not CSV", "\"ab\"c,d\n", {}},
      {"an unterminated quote is not CSV", "good,row\n\"open,\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rows(c.text), c.want);
  }
}

}  // namespace
}  // namespace corvella_agent::inspect
