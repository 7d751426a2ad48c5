#include "agent/models/events.h"

#include "agent/common/json_check.h"
#include "agent/common/text.h"

namespace corvella_agent::models {

bool EventSplitter::take(std::string_view piece) {
  while (!piece.empty()) {
    size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      // A line too long to hold; a carriage return at the cut may still be the line's own end.
      if (line_.size() + piece.size() > kMaxLine + (piece.back() == '\r' ? 1 : 0)) return false;
      line_.append(piece);
      return true;
    }
    std::string_view part = piece.substr(0, nl);
    piece.remove_prefix(nl + 1);
    std::string_view line;
    if (line_.empty()) {
      line = part;
    } else {
      line_.append(part);
      line = line_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return false;
    bool go_on = take_line(line);
    line_.clear();
    if (!go_on) return false;
  }
  return true;
}

void EventSplitter::finish() {
  if (line_.empty() || finished_ || failure_) return;
  std::string last = std::move(line_);
  line_.clear();
  (void)take_line(last);
}

bool EventSplitter::take_line(std::string_view line) {
  if (!line.starts_with("data:")) return true;
  std::string_view payload = common::trim(line.substr(5));
  if (payload == "[DONE]") {
    finished_ = true;
    return false;
  }
  if (payload.empty() || payload.front() != '{' || !common::json_accepts(payload)) return true;
  total_ += payload.size();
  if (total_ > kMaxStreamPayload) {
    failure_ = problem(502, "the model's answer is larger than 4 MB");
    return false;
  }
  piece_.assign(payload);
  if (!send_(piece_)) {
    failure_ = problem(502, "the answer could not be sent on");
    return false;
  }
  return true;
}

}  // namespace corvella_agent::models
