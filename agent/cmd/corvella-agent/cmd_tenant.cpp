// `tenant-shell` and `tenant-box`: run by the machine's SSH server (and through sudo) for a
// customer's SSH session; never typed by hand.
#include "agent/access/ssh.h"
#include "agent/cmd/corvella-agent/cli.h"

namespace corvella_agent::cli {

namespace {

// The session shell's exit status travels back as ours (-1, a shell ended by a signal, as 255).
int tenant_session(bool box, const std::string& session, Io io) {
  auto st = box ? access::TenantBox(session) : access::TenantShell(session);
  if (st) return 0;
  if (auto code = access::exit_code_of(st.error())) return *code & 0xff;
  return fail(io, st.error().text);
}

}  // namespace

int cmd_tenant(bool box, const std::vector<std::string>& args, Io io) {
  if (args.size() != 2 || args[0] != "--session")
    return fail(io, "this command is run by the machine's SSH server for a session; it is not for typing");
  return tenant_session(box, args[1], io);
}

}  // namespace corvella_agent::cli
