// Fuzz entry of the records (see cmake/fuzz.cmake): with -DCORVELLA_FUZZ=ON and clang, run
// desktop_records_fuzz on a folder of sample replies.
#include <cstddef>
#include <cstdint>

#include "desktop/src/records/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvella_desktop::records::read_every_record(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
