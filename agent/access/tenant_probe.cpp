// The agent's command line for the tests of SSH sessions. It is the real command line, except that
// the box's check for a running systemd looks at a folder of the tests' own: this machine kind has
// no systemd, and the box's programs are stand-ins on the search path. Run as tenant-box (by a real
// sudo, which keeps only its own search path), it puts the stand-ins first, as a sudoers
// secure_path naming their folder would.
#include <cstdlib>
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
  if (!args.empty() && args[0] == "tenant-box") {
    const char* path = std::getenv("PATH");
    std::string with = std::string(ACCESS_PROBE_STANDINS) + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    ::setenv("PATH", with.c_str(), 1);
  }
  int status = corvella_agent::cli::main(args, {std::cout, std::cerr});
  std::cout.flush();
  std::cerr.flush();
  return status;
}
