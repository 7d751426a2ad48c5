// Fuzz entry of a notebook session's relay frames: any bytes as one frame, its body and data read
// as base64 as the relay reads them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/access/relay_frame.h"
#include "agent/guard/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvella_agent;
  auto frame = access::read_relay_frame(std::string(reinterpret_cast<const char*>(data), size));
  if (!frame) return 0;
  (void)guard::DecodeBase64(frame->body);
  (void)guard::DecodeBase64(frame->data);
  return 0;
}
