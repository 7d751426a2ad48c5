// `connect`: runs the agent until SIGINT or SIGTERM.
#include "agent/cmd/corvella-agent/cli.h"
#include "agent/cmd/corvella-agent/flags.h"

namespace corvella_agent::cli {

struct ConnectFlags {
  std::string identity;
  bool control = false;
  bool insecure_open_sessions = false;
};

namespace {

int connect(const ConnectFlags& flags, Io io) {
  return fail(io, "connect is not available in this build yet");
}

}  // namespace

int cmd_connect(const std::vector<std::string>& args, Io io) {
  FlagSet flags("connect");
  auto* identity = flags.text("identity", "", "where the identity is kept");
  auto* control = flags.toggle(
      "control",
      "let the desktop app on this computer see the agent's status and pause it (see package control)");
  auto* open = flags.toggle("insecure-open-sessions",
                            "run interactive sessions without the box: only for trying things out "
                            "against a server on this same machine");
  if (auto outcome = flags.parse(args, io.err); outcome != FlagSet::Outcome::ok)
    return FlagSet::exit_status(outcome);
  return connect(ConnectFlags{*identity, *control, *open}, io);
}

}  // namespace corvella_agent::cli
