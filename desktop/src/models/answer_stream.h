// The reading of a streamed answer: server-sent events split into lines, each "data:" line's JSON
// payload turned into a text piece, the end mark "[DONE]" or the failure mark (an object with the
// key "error"). Everything else of the event stream (event names, ids, retry hints, comments) is
// ignored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvella_desktop::models {

// Most body bytes one answer may bring, counted over the whole stream.
inline constexpr std::size_t answer_byte_limit = 16 * 1024 * 1024;
// Longest incomplete line that may wait for its line feed.
inline constexpr std::size_t line_byte_limit = 1024 * 1024;

struct AnswerEvent {
  enum class Kind { piece, end, failure };
  Kind kind;
  std::string text;  // the piece
  bool operator==(const AnswerEvent&) const = default;
};

// The state of one answer: the bytes of a line not yet complete and the count of all bytes.
class AnswerStream {
 public:
  // Takes one received chunk and gives its events in order, ending at the first mark; none when the
  // answer must be broken off (too many bytes in all, or an incomplete line too long), in which case
  // nothing of this chunk counts.
  std::optional<std::vector<AnswerEvent>> take(std::string_view chunk);

 private:
  std::string buffer_;
  std::size_t received_ = 0;
};

// What one line (its line feed and carriage returns already removed) says: a piece, a mark, or
// nothing.
std::optional<AnswerEvent> read_event_line(std::string_view line);

}  // namespace corvella_desktop::models
