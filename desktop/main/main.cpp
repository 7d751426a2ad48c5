// corvella-desktop: the desktop program's entry.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/main/bodies.h"
#include "desktop/src/account/account.h"
#include "desktop/src/lib/renderer.h"
#include "desktop/src/lib/shell.h"

int main(int argc, char** argv) {
  corvella_desktop::lib::choose_renderer();
  using namespace corvella_desktop;
  lib::ShellOptions options;
  options.args.assign(argv + 1, argv + argc);
  options.page = &lib::page_bundle();
  lib::ShellHooks hooks = program_hooks();
  // The shell is not destroyed: the process ends with the loop, and a command still running in a
  // task (a long service call, a blocked child) must not hold the exit.
  auto* shell = new lib::Shell;
  int status = shell->run(options, std::move(hooks));
  std::fflush(nullptr);
  std::_Exit(status);
}
