// corvella-desktop-testing: the desktop program as the end-to-end tests run it. It is the same
// program with two switches that only a test asks for:
//   --automation  the web view accepts WebDriver automation (WebKitWebDriver);
//   --probe       the window shows the bridge probe page, and a few commands get stand-in bodies
//                 that exercise the bridge: `ask` streams as many pieces as the number in `model`
//                 and answers "done"; `specs` fails with a CommandError; `session_view` answers a
//                 fixed record; `set_paused` sets the tray's status line from its task thread to
//                 "Paused: yes" or "Paused: no" and answers null.
// The release program (corvella-desktop) has neither switch.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/main/bodies.h"
#include "desktop/src/lib/renderer.h"
#include "desktop/src/lib/shell.h"

namespace {

using namespace corvella_desktop;
using nlohmann::json;

bool has(const std::vector<std::string>& args, const char* flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

void register_probe_bodies(lib::Shell& shell, lib::Dispatcher& d) {
  d.register_body("set_paused", [&shell](lib::Call& call) -> lib::Outcome {
    auto line = shell.state().get<StatusLine>();
    if (!line) return std::unexpected(json("no tray yet"));
    line->set_text(call.boolean("paused") ? "Paused: yes" : "Paused: no");
    return json(nullptr);
  });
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
  corvella_desktop::lib::choose_renderer();
  lib::ShellOptions options;
  options.args.assign(argv + 1, argv + argc);
  bool probe = has(options.args, "--probe");
  options.automation = has(options.args, "--automation");
  options.page = probe ? &lib::probe_bundle() : &lib::page_bundle();
  lib::ShellHooks hooks = program_hooks();
  hooks.register_bodies = [probe](lib::Shell& shell, lib::Dispatcher& d) {
    register_bodies(shell, d);
    if (probe) register_probe_bodies(shell, d);
  };
  // The shell is not destroyed: the process ends with the loop, whatever tasks still run.
  auto* shell = new lib::Shell;
  int status = shell->run(options, std::move(hooks));
  std::fflush(nullptr);
  std::_Exit(status);
}
