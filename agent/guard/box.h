// The isolation box: one command run on behalf of a customer (a job's entry script, a session's
// shell or notebook server, the accelerator benchmark) under the limits the service signed. Two
// tiers: "sandbox", a transient systemd service unit started with systemd-run under a throw-away
// user, and "container", a podman container from an image pinned by its digest.
//
// A box exists only as the process command built from it; `RunProcess` runs such a command with its
// streams wired and, when the command's context ends first, runs the stop hook (which stops the
// unit or container) and then kills the local process. Setting a box up needs root.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/context.h"
#include "agent/common/error.h"
#include "agent/guard/manifest.h"

namespace corvella_agent::guard {

inline constexpr std::string_view kCannotIsolate = "this machine cannot isolate a job";
inline constexpr std::string_view kCannotGive = "this machine cannot give the isolation the lease requires";
inline constexpr std::string_view kImageUnverified = "the image could not be verified against its digest";

// A volume as the box sees it: `Path` is the host mount point, shown at /job/volumes/<Name>.
struct BoundVolume {
  std::string Path;
  std::string Name;
};

// A further host folder bound into the box (sessions).
struct Bind {
  std::string Host;
  std::string Inside;
  bool ReadOnly = false;
};

// A process command, built but not started.
struct ProcessCommand {
  std::vector<std::string> argv;                // argv[0] is looked up on the search path
  std::optional<std::vector<std::string>> env;  // "NAME=value"; none: the agent's own environment
  std::string dir;                              // working folder; empty: the agent's
  common::ContextPtr ctx;                       // bounds the process; may be null
  // Run when `ctx` ends before the process does (stops the unit or container); the local process
  // is killed afterwards either way.
  std::function<void()> stop_hook;
};

using Sink = std::function<void(std::string_view)>;

// How a process's standard streams are wired.
struct Stdio {
  int in = -1;   // handed to the process as standard input; -1: /dev/null
  int out = -1;  // handed over as standard output (e.g. a terminal); -1: piped to `out_sink`
  int err = -1;  // likewise for standard error
  Sink out_sink;  // receives standard output when `out` is -1; none: discarded
  Sink err_sink;
};

struct ProcessEnd {
  int ExitCode = -1;          // the exit status when it ended on its own; -1 after a signal
  int Signal = 0;             // the signal that ended it
  bool ContextEnded = false;  // the context ended before the process did
};

// Waiting after the context ended, or after the process ended, for the process to end and its
// output to drain.
inline constexpr std::chrono::milliseconds kWaitDelay{5000};

// Runs `cmd` to its end in a process group of its own, blocking the calling thread. The output
// sinks are called on that thread. When the context ends first, the stop hook runs and the group
// is killed; the call returns only once the hook has finished. An error only when the program
// could not be started.
[[nodiscard]] common::Result<ProcessEnd> RunProcess(const ProcessCommand& cmd, const Stdio& io,
                                            std::chrono::milliseconds wait_delay = kWaitDelay);

struct Box {
  std::string Unit;  // from UnitName; also the container's name
  std::string Tier;  // "container" selects the container; anything else the transient unit
  std::optional<guard::Image> Image;
  guard::Limits Limits;
  std::string Code;  // bound read-only at /job/code; empty: none
  std::string Work;  // bound read-write at /job/work (working folder and home)
  std::string Data;  // bound read-only at /job/data; empty: none
  std::vector<BoundVolume> Volumes;
  std::vector<Bind> Binds;
  std::vector<std::string> Env;  // NAME=value entries given first
  bool TTY = false;
  bool GPU = false;  // read only by the container tier

  // The process command that runs `command` in this box under `ctx`, with the stop hook.
  [[nodiscard]] ProcessCommand Command(const common::ContextPtr& ctx,
                                       const std::vector<std::string>& command) const;
  // Stops the box by its unit name (failures ignored).
  void Stop() const;

  [[nodiscard]] std::vector<std::string> systemdArgs(const std::vector<std::string>& command) const;
  [[nodiscard]] std::vector<std::string> containerArgs(const std::vector<std::string>& command) const;
};

// "corvella-job-" and the ASCII letters, digits and '-' of `id`.
[[nodiscard]] std::string UnitName(std::string_view id);

// CORVELLA_JOB, CORVELLA_LEASE, PYTHONDONTWRITEBYTECODE=1, PYTHONUNBUFFERED=1.
[[nodiscard]] std::vector<std::string> jobEnv(std::string_view job, std::string_view lease);

// A sandbox box for work without a manifest (the accelerator benchmark): no network, no stop hook
// (when `ctx` ends only the local systemd-run is killed).
[[nodiscard]] ProcessCommand BoxCommand(const common::ContextPtr& ctx, std::string_view id,
                                        const std::string& code, const std::string& work,
                                        int64_t max_seconds, const std::vector<std::string>& command,
                                        int64_t mem_mb);

// systemd-run arguments for a sandbox box with the manifest's limits and job environment.
[[nodiscard]] std::vector<std::string> isolateArgs(const std::string& unit, const std::string& code,
                                                   const std::string& work, const std::string& data,
                                                   const Manifest& m,
                                                   const std::vector<std::string>& command);

// Whether this machine can box work: root, systemd running as init, systemd-run on the path.
[[nodiscard]] Status CanIsolate();

// Where a running systemd announces itself ("/run/systemd/system"); tests on machines without
// systemd point this at a folder of their own. Gives the previous value.
std::string SetSystemdMarker(std::string path);

// How the agent's interpreter is reached inside a unit.
struct InterpreterRule {
  std::string program;               // what to run instead of the first word
  std::vector<std::string> props;    // extra unit properties
  std::vector<std::string> env;      // extra environment entries
};
[[nodiscard]] InterpreterRule interpreterInBox(const std::string& program);

// ---- outside programs of images, scratch space and volumes --------------------------------------

class Commander {
 public:
  virtual ~Commander() = default;
  // The program's path on the search path, or an error.
  [[nodiscard]] virtual common::Result<std::string> LookPath(const std::string& name) = 0;
  // Runs a program to its end; its standard output and error together, trimmed. An error when it
  // cannot start, ends with a status other than 0 (its text: the reason, a space and the output),
  // or the context ends.
  [[nodiscard]] virtual common::Result<std::string> Run(const common::ContextPtr& ctx, const std::string& name,
                                                const std::vector<std::string>& args) = 0;
};

// The package-wide commander (the real programs by default). Set before use; gives the previous one.
// A null value puts the real programs back.
std::shared_ptr<Commander> SetCommander(std::shared_ptr<Commander> c);
// A commander that runs the real programs (what the package uses by default).
[[nodiscard]] std::shared_ptr<Commander> RealCommander();
// The one in use; held by the caller for the length of a call, so a replacement meanwhile is safe.
[[nodiscard]] std::shared_ptr<Commander> commander();

// ---- the container tier ------------------------------------------------------------------------

// Makes sure the image is present and is the one the digest names.
[[nodiscard]] Status EnsureImage(const common::ContextPtr& ctx, const std::string& reference,
                                 const std::string& digest);
// Whether an accelerator description for containers exists.
[[nodiscard]] bool NvidiaCDI();
// The tiers this machine can give: empty, or "sandbox" and maybe "container".
[[nodiscard]] std::vector<std::string> Tiers();
[[nodiscard]] Status CanGive(std::string_view tier);
// "podman <version>", "podman", or empty without podman.
[[nodiscard]] std::string ContainerRuntime(const common::ContextPtr& ctx);
[[nodiscard]] bool KVM();

}  // namespace corvella_agent::guard
