// corvella-desktop-testing: the desktop program as the end-to-end tests run it. It is the same
// program with two switches that only a test asks for:
//   --automation  the web view accepts WebDriver automation (WebKitWebDriver);
//   --probe       the window shows the bridge probe page, and a few commands get stand-in bodies
//                 that exercise the bridge: `ask` streams as many pieces as the number in `model`
//                 and answers "done"; `specs` fails with a CommandError; `session_view` answers a
//                 fixed record.
// The release program (corvella-desktop) has neither switch.
#include <charconv>
#include <string>
#include <vector>

#include "desktop/main/bodies.h"
#include "desktop/src/lib/shell.h"

namespace {

using namespace corvella_desktop;
using nlohmann::json;

bool has(const std::vector<std::string>& args, const char* flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

void register_probe_bodies(lib::Dispatcher& d) {
  d.register_body("ask", [](lib::Call& call) -> lib::Outcome {
    const std::string& model = call.text("model");
    unsigned count = 0;
    std::from_chars(model.data(), model.data() + model.size(), count);
    for (unsigned i = 0; i < count; ++i) call.channel("pieces").send("piece " + std::to_string(i));
    return json("done");
  });
  d.register_body("specs", [](lib::Call&) -> lib::Outcome {
    return std::unexpected(json{{"code", "network"}, {"retry_ms", nullptr}, {"status", 0}});
  });
  d.register_body("session_view", [](lib::Call&) -> lib::Outcome {
    return json{{"signed_in", false}, {"offline", false}};
  });
}

}  // namespace

int main(int argc, char** argv) {
  lib::ShellOptions options;
  options.args.assign(argv + 1, argv + argc);
  bool probe = has(options.args, "--probe");
  options.automation = has(options.args, "--automation");
  options.page = probe ? &lib::probe_bundle() : &lib::page_bundle();
  lib::ShellHooks hooks;
  hooks.register_bodies = [probe](lib::Shell& shell, lib::Dispatcher& d) {
    register_bodies(shell, d);
    if (probe) register_probe_bodies(d);
  };
  lib::Shell shell;
  return shell.run(options, std::move(hooks));
}
