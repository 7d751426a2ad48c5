// `tenant-shell` and `tenant-box`: run by the machine's SSH server (and through sudo) for a
// customer's SSH session; never typed by hand.
#include "agent/cmd/corvella-agent/cli.h"

namespace corvella_agent::cli {

namespace {

int tenant_session(bool box, const std::string& session, Io io) {
  return fail(io, std::string(box ? "tenant-box" : "tenant-shell") +
                      " is not available in this build yet");
}

}  // namespace

int cmd_tenant(bool box, const std::vector<std::string>& args, Io io) {
  if (args.size() != 2 || args[0] != "--session")
    return fail(io, "this command is run by the machine's SSH server for a session; it is not for typing");
  return tenant_session(box, args[1], io);
}

}  // namespace corvella_agent::cli
