// Fuzz entry of the link's frame reader: any bytes as a channel message, its payload read as a
// record through every typed accessor, and the frame written back. A decoded frame must survive
// encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/link/wire.h"

namespace {

using namespace corvella_agent::link::wire;

// Reads every member of `fields` (raw members `members`) in every typed way, nested records too.
void read_all(Fields fields, std::string_view raw, int depth) {
  auto members = object_members(raw);
  if (!members || depth > 4) return;
  for (const auto& [key, value] : *members) {
    (void)fields.text(key);
    (void)fields.flag(key);
    (void)fields.whole(key);
    (void)fields.raw(key);
    (void)fields.texts(key);
    read_all(fields.record(key), value, depth + 1);
    auto list = array_elements(value);
    auto records = fields.records(key);
    for (size_t k = 0; list && k < records.size() && k < list->size(); ++k)
      read_all(records[k], (*list)[k], depth + 1);
  }
  (void)fields.ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)valid_json(bytes);
  auto frame = decode(bytes);
  if (!frame) return 0;
  read_all(Fields(frame->payload), frame->payload, 0);
  auto again = decode(encode(*frame));
  if (!again || again->join_ref != frame->join_ref || again->ref != frame->ref ||
      again->topic != frame->topic || again->event != frame->event ||
      (!frame->payload.empty() && again->payload != frame->payload))
    __builtin_trap();
  return 0;
}
