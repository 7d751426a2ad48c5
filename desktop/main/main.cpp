// corvella-desktop: the desktop program's entry.
#include <string>
#include <vector>

#include "desktop/main/bodies.h"
#include "desktop/src/lib/shell.h"

int main(int argc, char** argv) {
  using namespace corvella_desktop;
  lib::ShellOptions options;
  options.args.assign(argv + 1, argv + argc);
  options.page = &lib::page_bundle();
  lib::ShellHooks hooks;
  hooks.register_bodies = register_bodies;
  lib::Shell shell;
  return shell.run(options, std::move(hooks));
}
