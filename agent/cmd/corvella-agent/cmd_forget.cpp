// `forget`: removes this machine's identity file (and nothing else).
#include "agent/cmd/corvella-agent/cli.h"
#include "agent/cmd/corvella-agent/flags.h"
#include "agent/enroll/identity.h"

namespace corvella_agent::cli {

int cmd_forget(const std::vector<std::string>& args, Io io) {
  FlagSet flags("forget");
  auto* identity = flags.text("identity", "", "where the identity is kept");
  if (auto outcome = flags.parse(args, io.err); outcome != FlagSet::Outcome::ok)
    return FlagSet::exit_status(outcome);
  auto path = identity_path(*identity);
  if (!path) return fail(io, path.error().text);
  if (auto removed = enroll::remove(*path); !removed)
    return fail(io, "could not remove the identity: " + removed.error().text);
  io.out << "this machine's identity is removed (" << *path << ")\n";
  return 0;
}

}  // namespace corvella_agent::cli
