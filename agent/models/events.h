// The splitting of a streamed answer: server-sent events read line by line as they arrive, each
// "data:" line's JSON object handed on, "[DONE]" ending the stream.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/models/models.h"

namespace corvella_agent::models {

class EventSplitter {
 public:
  explicit EventSplitter(const Sender& send) : send_(send) {}

  // Takes the next piece of the stream, in any cut. False ends the stream: "[DONE]" came
  // (`finished`), a failure (`failure`), or a line longer than kMaxLine.
  [[nodiscard]] bool take(std::string_view piece);
  // The stream ended without "[DONE]": a last line without its line feed still counts.
  void finish();

  [[nodiscard]] bool finished() const { return finished_; }
  [[nodiscard]] const std::optional<Answer>& failure() const { return failure_; }

 private:
  // Handles one complete line; false ends the stream.
  bool take_line(std::string_view line);

  const Sender& send_;
  bool finished_ = false;
  std::optional<Answer> failure_;
  std::string line_;
  std::string piece_;  // the piece handed on, kept for its room
  size_t total_ = 0;
};

}  // namespace corvella_agent::models
