#include "desktop/src/models/answer_stream.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "desktop/src/records/cursor.h"

namespace corvella_desktop::models {

using Json = nlohmann::json;

std::optional<AnswerEvent> read_event_line(std::string_view line) {
  if (line.size() < 5 || !line.starts_with("data:")) return std::nullopt;
  std::string_view payload = line.substr(5);
  // White space goes at the start only; spaces at the end belong to the payload.
  std::string_view trimmed = records::trim_space(payload);
  payload = payload.substr(static_cast<std::size_t>(trimmed.data() - payload.data()));
  if (payload == "[DONE]") return AnswerEvent{AnswerEvent::Kind::end, {}};
  Json value = Json::parse(payload, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (value.is_object() && value.contains("error")) return AnswerEvent{AnswerEvent::Kind::failure, {}};
  // The text at /choices/0/delta/content, walked by the rules of a JSON pointer.
  const Json* at = &value;
  for (std::string_view step : {"choices", "0", "delta", "content"}) {
    if (at->is_object()) {
      auto it = at->find(std::string(step));
      if (it == at->end()) return std::nullopt;
      at = &*it;
    } else if (at->is_array() && step == "0") {
      if (at->empty()) return std::nullopt;
      at = &(*at)[0];
    } else {
      return std::nullopt;
    }
  }
  if (!at->is_string()) return std::nullopt;
  const auto& text = at->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return AnswerEvent{AnswerEvent::Kind::piece, text};
}

std::optional<std::vector<AnswerEvent>> AnswerStream::take(std::string_view chunk) {
  received_ += chunk.size();
  if (received_ > answer_byte_limit) return std::nullopt;
  // What waited in the buffer holds no line feed: only the new bytes are searched for the first.
  const std::size_t fresh = buffer_.size();
  buffer_.append(chunk);

  std::vector<AnswerEvent> events;
  std::size_t start = 0;
  bool marked = false;
  while (!marked) {
    std::size_t feed = buffer_.find('\n', std::max(start, fresh));
    if (feed == std::string::npos) break;
    std::string line = records::repair_utf8(std::string_view(buffer_).substr(start, feed + 1 - start));
    start = feed + 1;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto event = read_event_line(line);
    if (!event) continue;
    marked = event->kind != AnswerEvent::Kind::piece;
    events.push_back(std::move(*event));
  }
  buffer_.erase(0, start);
  if (!marked && buffer_.size() > line_byte_limit) return std::nullopt;
  return events;
}

}  // namespace corvella_desktop::models
