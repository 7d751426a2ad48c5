// Fuzz entry of the hosted-model lists: any bytes as a model order from the service (install and
// remove, with and without a host) and as the text of the installed.json a host reads when it
// starts, whose records then meet the checks of an order. Every name counts as taken, so no order
// or saved model ever starts a download. The fuzzer spends its time on the readers; the suite's
// replay also sends each input as an order with no host and with an unknown verb, and writes it as
// installed.json and starts a host on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "agent/common/context.h"
#include "agent/modelhost/modelhost.h"

namespace {

using namespace corvella_agent;

struct Folder {
  std::string path;
  Folder() {
    std::string pattern = std::filesystem::temp_directory_path() / "modelhost-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

modelhost::Config config(const std::string& dir) {
  modelhost::Config c;
  c.dir = dir;
  c.runtime = "/bin/sh";  // only looked for at start, never run here
  c.hosts = {"models.example"};
  c.is_taken = [](const std::string&) { return true; };
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  static auto life = common::Context::background();
  static auto started = [] {
    auto h = std::make_unique<modelhost::Host>(config(folder.path + "/started"));
    if (!h->start(life)) std::abort();
    return h;
  }();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)modelhost::order(started.get(), "install", bytes);
  (void)modelhost::order(started.get(), "remove", bytes);
  if (auto saved = modelhost::read_installed(bytes))
    for (const auto& [spec, verified] : *saved) (void)started->install(spec);

#ifdef CORVELLA_FUZZ_REPLAY
  for (const char* verb : {"install", "remove", "stop"}) (void)modelhost::order(nullptr, verb, bytes);
  (void)modelhost::order(started.get(), "stop", bytes);
  const std::string dir = folder.path + "/saved";
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir + "/installed.json", std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  modelhost::Host host(config(dir));
  if (host.start(life)) (void)host.report();
#endif
  return 0;
}
