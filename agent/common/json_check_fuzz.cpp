// Fuzz entry of the JSON check: any bytes are taken or refused exactly as the library's own reader
// takes or refuses them, and a taken text nests as deep as the depth check counts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/common/json_check.h"
#include "agent/common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t deepest = 0;
  bool taken = corvella_agent::common::json_accepts(text, &deepest);
  if (taken != nlohmann::json::accept(text)) __builtin_trap();
  if (taken) {
    // The depth check reads up to a NUL that ends the text, as the reader does not.
    std::string_view read = text.substr(0, text.find('\0'));
    if (corvella_agent::common::json_too_deep(read, deepest)) __builtin_trap();
    if (deepest > 0 && !corvella_agent::common::json_too_deep(read, deepest - 1)) __builtin_trap();
  }
  return 0;
}
