// The agent supervisor: the one `Agent` of the run (the agent program, the agent folder, the
// environment of every agent process, the control-API client, the recent starts and the child it
// started), the rules that find the agent program and build that environment, and the operations
// that start, check and stop `corvella-agent connect --control`.
//
// Every agent process (connect, enroll, forget, bench) starts from `agent_command`.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/agent/control.h"
#include "desktop/src/agent/process.h"
#include "desktop/src/records/computer.h"

namespace corvella_desktop::agent {

using records::AgentCheck;
using Clock = std::chrono::steady_clock;

// The one agent supervisor of a run, shared by the setup step, command tasks and the exit path.
// Destroying it stops the child it started (stop_agent).
struct Agent {
  std::filesystem::path program;
  std::filesystem::path folder;         // <config home>/corvella
  EnvironmentPairs environment;         // set in every agent process, in this order
  std::shared_ptr<ControlClient> client;

  // Successful starts of `connect --control` younger than the restart window.
  std::mutex starts_mu;
  std::vector<Clock::time_point> starts;
  // Set (under starts_mu) when the program ends: from then on nothing starts the agent.
  bool ending = false;
  // How many forgets of the identity are under way (under starts_mu); none starts the agent.
  int forgetting = 0;
  // Whether the program is leaving (uninstall, an update being installed): nothing then starts,
  // pauses or resumes the agent. Set once by the setup step; unset, the program is not leaving.
  std::function<bool()> leaving;
  // The `connect --control` child this program started and has not seen end.
  std::mutex child_mu;
  std::optional<Child> child;

  // Seams for tests: the monotonic clock of the restart limit, and how long stop_agent waits
  // after SIGTERM (and between its questions) before it kills.
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  std::chrono::milliseconds stop_grace{5000};
  std::chrono::milliseconds stop_poll{100};

  Agent(std::filesystem::path program, std::filesystem::path folder, EnvironmentPairs environment,
        std::shared_ptr<ControlClient> client);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
};

// Starts within the window count toward the limit.
inline constexpr int restart_limit = 3;
inline constexpr std::chrono::seconds restart_window{600};

inline constexpr std::string_view missing_program_text = "The agent program is missing from this installation.";

// The agent program: CORVELLA_AGENT when set and not empty (a path, unchanged); else
// "corvella-agent" in the folder of `own_program` (this program's executable); else, when that
// is empty or has no folder, the bare name "corvella-agent".
[[nodiscard]] std::filesystem::path agent_program(const std::filesystem::path& own_program);

// The environment pairs of every agent process, in order: CORVELLA_MODEL_RUNTIME (only when this
// program's own CORVELLA_MODEL_RUNTIME is unset or empty, a resource folder is given and
// <resource folder>/runtime/llama-server is a regular file), CORVELLA_MODEL_DIR
// (<data home>/corvella/models) and CORVELLA_MODELS_FILE (<config home>/corvella/models.json).
[[nodiscard]] EnvironmentPairs agent_environment(const std::filesystem::path& config_home,
                                                 const std::filesystem::path& data_home,
                                                 const std::optional<std::filesystem::path>& resource_folder);

// The process command every agent process starts from: the agent program, standard input from the
// null device, the environment pairs over inherited values. Callers add arguments and the two
// output streams.
[[nodiscard]] ProcessCommand agent_command(const Agent& agent);

// <folder>/agent.json exists and is a regular file (links followed). The file is not read.
[[nodiscard]] bool is_enrolled(const std::filesystem::path& folder);

// Finds out how the agent is and starts `connect --control` when it is enrolled, does not answer,
// has no live child and has not used up its restart limit, unless the program is leaving or the
// identity is being forgotten. A held child is stopped once agent.json is gone. Waits for the
// status call (up to the control client's limit). Never fails: problems are a trouble text or an
// absent status.
[[nodiscard]] AgentCheck ensure_agent_running(Agent& agent);

// Stops the child this program started, if any (a start under way is waited for first): SIGTERM,
// up to `stop_grace` for it to end, then SIGKILL, a wait and the removal of control.json. Blocks
// the calling thread meanwhile.
void stop_agent(Agent& agent);

// True while the program is leaving: the agent is then neither started, paused nor resumed.
[[nodiscard]] bool is_leaving(const Agent& agent);

// Keeps every check from starting the agent while it lives (a forget of the identity under way).
// A start already under way when it is made finishes first, so stop_agent then finds its child.
class StartsHeld {
 public:
  explicit StartsHeld(Agent& agent);
  ~StartsHeld();
  StartsHeld(const StartsHeld&) = delete;
  StartsHeld& operator=(const StartsHeld&) = delete;

 private:
  Agent& agent_;
};

// At the program's end: no check starts the agent any more, even one already under way, and the
// child this program started is stopped (stop_agent).
void stop_agent_for_good(Agent& agent);

}  // namespace corvella_desktop::agent
