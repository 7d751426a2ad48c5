// Fuzz entry of the owner's models.json: any bytes read as the list and checked as the agent
// checks it at start. A key file named in the list is replaced by one of our own, so that the
// bytes never choose a file to read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "agent/models/models.h"

namespace {

struct KeyFile {
  std::string path;
  KeyFile() {
    std::string pattern = std::filesystem::temp_directory_path() / "models-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern + "/key";
    std::ofstream(path) << "sk-test-key\n";
  }
  ~KeyFile() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvella_agent::models;
  static KeyFile key;
  auto list = read_list("models.json", std::string_view(reinterpret_cast<const char*>(data), size));
  if (!list) return 0;
  for (auto& m : *list)
    if (!m.api_key_file.empty()) m.api_key_file = key.path;
  if (auto set = Set::of("models.json", *list)) {
    for (const auto& listed : set->listed()) {
      (void)listed.to_json().dump();
      if (!set->has(listed.name)) __builtin_trap();
    }
  }
  return 0;
}
