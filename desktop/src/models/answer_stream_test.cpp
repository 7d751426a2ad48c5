#include "desktop/src/models/answer_stream.h"

#include <gtest/gtest.h>

namespace corvella_desktop::models {
namespace {

using Kind = AnswerEvent::Kind;

AnswerEvent piece(std::string text) { return {Kind::piece, std::move(text)}; }
const AnswerEvent end_mark{Kind::end, {}};
const AnswerEvent failure_mark{Kind::failure, {}};

std::string delta(const std::string& content_json) {
  return R"({"choices":[{"index":0,"delta":{"content":)" + content_json + "}}]}";
}

TEST(AnswerStream, ReadsOneLine) {
  struct Row {
    const char* what;
    std::string line;
    std::optional<AnswerEvent> want;
  };
  const std::vector<Row> rows = {
      {"a piece", "data: " + delta(R"("Hel")"), piece("Hel")},
      {"no space after data:", "data:" + delta(R"("lo")"), piece("lo")},
      {"tabs and a no-break space before the payload", "data:\t\xc2\xa0" + delta(R"("x")"), piece("x")},
      {"the end mark", "data: [DONE]", end_mark},
      {"the end mark without a space", "data:[DONE]", end_mark},
      {"the end mark with a space after it", "data: [DONE] ", std::nullopt},
      {"an error event", R"(data: {"error":{"message":"overloaded"}})", failure_mark},
      {"an error key whatever its value", R"(data: {"error":null,"choices":[]})", failure_mark},
      {"a role-only delta", R"(data: {"choices":[{"delta":{"role":"assistant"}}]})", std::nullopt},
      {"an empty content", "data: " + delta(R"("")"), std::nullopt},
      {"a content that is no text", "data: " + delta("5"), std::nullopt},
      {"an empty choices list", R"(data: {"choices":[]})", std::nullopt},
      {"not JSON", "data: hello", std::nullopt},
      {"an event name", "event: message", std::nullopt},
      {"a comment", ": keep-alive", std::nullopt},
      {"an id", "id: 7", std::nullopt},
      {"upper-case field", "DATA: " + delta(R"("x")"), std::nullopt},
      {"too short", "data", std::nullopt},
      {"empty", "", std::nullopt},
      {"spaces at the end of a piece stay", "data: " + delta(R"("a  ")"), piece("a  ")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(read_event_line(row.line), row.want);
  }
}

TEST(AnswerStream, SplitsChunksIntoLines) {
  AnswerStream s;
  // Carriage return and line feed end a line as a line feed does; a line cut between chunks waits.
  auto first = s.take("data: " + delta(R"("one")") + "\r\n\r\ndata: {\"choices\":[{\"delta\":{\"con");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<AnswerEvent>{piece("one")});
  auto second = s.take("tent\":\"two\"}}]}\n\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::vector<AnswerEvent>{piece("two")});
  // Broken UTF-8 inside a piece reads as U+FFFD.
  auto third = s.take("data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}\n");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, std::vector<AnswerEvent>{piece("a\xef\xbf\xbd")});
}

TEST(AnswerStream, StopsAtTheFirstMark) {
  auto line = [](const std::string& text) { return "data: " + delta("\"" + text + "\"") + "\n\n"; };
  {
    AnswerStream s;
    auto events = s.take(line("1") + line("2") + line("3") + "data: {\"error\":\"x\"}\n\n" + line("4"));
    ASSERT_TRUE(events);
    EXPECT_EQ(*events, (std::vector<AnswerEvent>{piece("1"), piece("2"), piece("3"), failure_mark}));
  }
  {
    AnswerStream s;
    auto events = s.take(line("1") + "data: [DONE]\n\n" + line("2"));
    ASSERT_TRUE(events);
    EXPECT_EQ(*events, (std::vector<AnswerEvent>{piece("1"), end_mark}));
  }
}

TEST(AnswerStream, BreaksOffPastItsLimits) {
  {
    // Lines ended by carriage returns alone never end: the buffer fills up.
    AnswerStream s;
    std::string cr_lines;
    while (cr_lines.size() <= line_byte_limit) cr_lines += "data: " + delta(R"("x")") + "\r";
    EXPECT_FALSE(s.take(cr_lines));
  }
  {
    // Exactly the line limit may wait.
    AnswerStream s;
    EXPECT_TRUE(s.take(std::string(line_byte_limit, ':')));
    EXPECT_FALSE(s.take(":"));
  }
  {
    // 16 MiB in all, counted over complete lines too; the chunk that passes it gives nothing.
    AnswerStream s;
    std::string comments(1024 * 1024 - 1, ':');
    comments += '\n';
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(s.take(comments)) << i;
    EXPECT_FALSE(s.take("data: " + delta(R"("late")") + "\n"));
  }
}

}  // namespace
}  // namespace corvella_desktop::models
