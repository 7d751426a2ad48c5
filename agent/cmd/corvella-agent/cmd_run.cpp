// `run`: runs one signed job by hand.
#include "agent/cmd/corvella-agent/cli.h"
#include "agent/cmd/corvella-agent/flags.h"

namespace corvella_agent::cli {

struct RunFlags {
  std::string manifest;
  std::string dir;
  std::string device;
  std::string server_key;
  std::string python;
  std::string identity;
  bool no_isolation = false;
  bool keep_code = false;
};

namespace {

int run_job(const RunFlags& flags, Io io) {
  return fail(io, "run is not available in this build yet");
}

}  // namespace

int cmd_run(const std::vector<std::string>& args, Io io) {
  FlagSet flags("run");
  auto* manifest = flags.text("manifest", "", "the signed manifest the server sent");
  auto* dir = flags.text("dir", "", "the folder holding the job's files");
  auto* device = flags.text("device", "", "this device's id (default: from the saved identity)");
  auto* server_key = flags.text("server-key", "", "the server's public signing key, hex");
  auto* python = flags.text("python", "python3", "the interpreter to run the job with");
  auto* identity = flags.text("identity", "", "where the identity is kept");
  auto* no_isolation =
      flags.toggle("no-isolation", "run the job in the open, not boxed in: only for your own code");
  auto* keep_code = flags.toggle("keep-code", "leave the job's code folder in place afterwards");
  if (auto outcome = flags.parse(args, io.err); outcome != FlagSet::Outcome::ok)
    return FlagSet::exit_status(outcome);
  return run_job(RunFlags{*manifest, *dir, *device, *server_key, *python, *identity, *no_isolation,
                          *keep_code},
                 io);
}

}  // namespace corvella_agent::cli
