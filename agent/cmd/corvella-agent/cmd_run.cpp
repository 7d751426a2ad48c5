// `run`: runs one signed job by hand.
#include "agent/cmd/corvella-agent/cli.h"
#include "agent/cmd/corvella-agent/flags.h"
#include "agent/cmd/corvella-agent/stop_signal.h"

#include <cstdio>

#include "agent/common/files.h"
#include "agent/enroll/identity.h"
#include "agent/guard/run.h"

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

// A signal cancels the run, so that the box is stopped and the scratch space and volumes are given
// back before the program ends (the job runs in a process group of its own and would not see the
// terminal's interrupt).
int run_job(const RunFlags& flags, Io io) {
  std::string device = flags.device;
  if (device.empty()) {
    auto path = identity_path(flags.identity);
    auto id = path ? enroll::load(*path) : std::unexpected(path.error());
    if (!id) return fail(io, "no --device given and no saved identity: " + id.error().text);
    device = id->device_id;
  }
  auto key = guard::DecodeHex(flags.server_key);
  if (!key) return fail(io, "server key is not hex");
  auto manifest = common::read_file(flags.manifest);
  if (!manifest) return fail(io, "cannot read the manifest: " + manifest.error().text);

  guard::RunOptions options;
  options.DeviceID = device;
  options.Dir = flags.dir;
  options.Interpreter = flags.python;
  options.Isolate = !flags.no_isolation;
  options.KeepCode = flags.keep_code;
  options.Stdout = [&](std::string_view s) { io.out.write(s.data(), static_cast<std::streamsize>(s.size())).flush(); };
  options.Stderr = [&](std::string_view s) { io.err.write(s.data(), static_cast<std::streamsize>(s.size())).flush(); };
  auto ctx = common::Context::with_cancel(common::Context::background());
  guard::RunOutcome outcome;
  {
    StopOnSignal on_signal(ctx);
    outcome = guard::RunWith(ctx, *manifest, *key, options);
  }
  if (!outcome.result) return fail(io, "refused: " + (outcome.error ? outcome.error->text : std::string()));
  if (outcome.error) io.err << "corvella-agent: " << outcome.error->text << "\n";
  char line[128];
  std::snprintf(line, sizeof line, "corvella-agent: exit %d after %.1f s\n", outcome.result->ExitCode,
                outcome.result->Seconds);
  io.err << line << std::flush;
  if (outcome.result->TimedOut) return 124;
  return outcome.result->ExitCode;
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
