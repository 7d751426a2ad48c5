// `enroll`: redeems a one-time code and saves the identity.
#include <cstdlib>

#include "agent/cmd/corvella-agent/cli.h"
#include "agent/cmd/corvella-agent/flags.h"
#include "agent/common/context.h"
#include "agent/common/text.h"
#include "agent/enroll/identity.h"
#include "agent/enroll/redeem.h"
#include "agent/inspect/machine_id.h"

namespace corvella_agent::cli {

// A program that starts the agent passes the one-time code here rather than on the command line,
// where every local user could read it.
constexpr const char* kEnrollCodeVariable = "CORVELLA_ENROLL_CODE";

int cmd_enroll(const std::vector<std::string>& args, Io io) {
  FlagSet flags("enroll");
  auto* server = flags.text("server", "", "the server's address, https://HOST");
  auto* code = flags.text("code", "", "the one-time code a member issued");
  auto* name = flags.text("name", "", "a name for this machine");
  auto* identity = flags.text(
      "identity", "", "where to keep the identity (default: the user's configuration folder)");
  if (auto outcome = flags.parse(args, io.err); outcome != FlagSet::Outcome::ok)
    return FlagSet::exit_status(outcome);
  if (code->empty()) {
    if (const char* from_env = std::getenv(kEnrollCodeVariable)) *code = from_env;
  }
  if (server->empty() || code->empty() || name->empty())
    return fail(io, "enroll needs --server, --code and --name");

  // The place for the identity is settled before the code is spent.
  auto path = identity_path(*identity);
  if (!path) return fail(io, path.error().text);

  auto ctx = common::Context::with_timeout(common::Context::background(), enroll::kRedeemTimeout);
  std::string machine = inspect::machine_id();
  auto got = enroll::redeem(ctx, *server, *code, *name, machine);
  if (!got) return fail(io, got.error().text);

  if (auto saved = enroll::save(*path, *got); !saved)
    return fail(io, "enrolled, but could not save the identity: " + saved.error().text);
  io.out << "enrolled as " << common::quote(got->name) << ", device " << got->device_id << "\n"
         << "identity saved to " << *path << "\n";
  return 0;
}

}  // namespace corvella_agent::cli
