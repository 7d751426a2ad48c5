// The agent's command line for the tests of SSH sessions. It is the real command line, except that
// the box's check for a running systemd looks at a folder of the tests' own: this machine kind has
// no systemd, and the box's programs are stand-ins on the search path.
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "agent/cmd/corvella-agent/cli.h"
#include "agent/guard/box.h"

int main(int argc, char** argv) {
  ::mkdir(ACCESS_PROBE_MARKER, 0755);
  corvella_agent::guard::SetSystemdMarker(ACCESS_PROBE_MARKER);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = corvella_agent::cli::main(args, {std::cout, std::cerr});
  std::cout.flush();
  std::cerr.flush();
  return status;
}
