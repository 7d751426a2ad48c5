// Fuzz entry of the splitting of streamed answers: any bytes as a model server's event stream,
// given whole and cut into small pieces. Every piece handed on must be one JSON object, and the
// cuts must not change what is handed on or how the stream ends. A piece holding "refuse" is
// refused by the receiver, as a closed connection would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/models/events.h"

namespace {

using namespace corvella_agent;

struct Outcome {
  std::vector<std::string> sent;
  bool finished = false;
  bool failed = false;
  bool ended_early = false;
  bool operator==(const Outcome&) const = default;
};

// Feeds `stream` in pieces of `cut` bytes (0: whole).
Outcome split(std::string_view stream, size_t cut) {
  Outcome out;
  models::Sender send = [&](const std::string& piece) -> common::Status {
    if (piece.empty() || piece.front() != '{' || !nlohmann::json::accept(piece)) __builtin_trap();
    if (piece.find("refuse") != std::string::npos) return common::fail("refused");
    out.sent.push_back(piece);
    return {};
  };
  models::EventSplitter events(send);
  bool go_on = true;
  for (size_t at = 0; go_on && at < stream.size(); at += cut ? cut : stream.size())
    go_on = events.take(stream.substr(at, cut ? cut : stream.size()));
  if (go_on) events.finish();
  out.finished = events.finished();
  out.failed = events.failure().has_value();
  out.ended_early = !go_on;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the cut; the rest is the stream.
  size_t cut = data[0] % 16 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  Outcome whole = split(stream, 0);
  Outcome pieces = split(stream, cut);
  if (stream.size() < models::kMaxLine && !(whole == pieces)) __builtin_trap();
  return 0;
}
