#include "desktop/src/agent/agent.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "desktop/src/lib/text.h"
#include "desktop/src/records/checks.h"
#include "desktop/src/records/cursor.h"

namespace corvella_desktop::agent {
namespace {

namespace fs = std::filesystem;

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string path_text(const fs::path& path) { return records::repair_utf8(path.native()); }

}  // namespace

Agent::Agent(fs::path program_, fs::path folder_, EnvironmentPairs environment_,
             std::shared_ptr<ControlClient> client_)
    : program(std::move(program_)),
      folder(std::move(folder_)),
      environment(std::move(environment_)),
      client(std::move(client_)) {}

Agent::~Agent() { stop_agent(*this); }

fs::path agent_program(const fs::path& own_program) {
  if (const char* chosen = std::getenv("CORVELLA_AGENT"); chosen && *chosen) return fs::path(chosen);
  if (!own_program.empty() && own_program.has_parent_path())
    return own_program.parent_path() / "corvella-agent";
  return fs::path("corvella-agent");
}

EnvironmentPairs agent_environment(const fs::path& config_home, const fs::path& data_home,
                                   const std::optional<fs::path>& resource_folder) {
  EnvironmentPairs pairs;
  const char* runtime = std::getenv("CORVELLA_MODEL_RUNTIME");
  if ((!runtime || !*runtime) && resource_folder) {
    fs::path bundled = *resource_folder / "runtime" / "llama-server";
    if (regular_file(bundled)) pairs.emplace_back("CORVELLA_MODEL_RUNTIME", path_text(bundled));
  }
  pairs.emplace_back("CORVELLA_MODEL_DIR", path_text(records::models_dir(data_home)));
  pairs.emplace_back("CORVELLA_MODELS_FILE", path_text(config_home / "corvella" / "models.json"));
  return pairs;
}

ProcessCommand agent_command(const Agent& agent) {
  ProcessCommand command;
  command.program = agent.program.native();
  command.environment = agent.environment;
  return command;
}

bool is_enrolled(const fs::path& folder) { return regular_file(folder / "agent.json"); }

AgentCheck ensure_agent_running(Agent& agent) {
  AgentCheck check;
  check.found = regular_file(agent.program);
  check.enrolled = is_enrolled(agent.folder);
  if (!check.found) {
    check.trouble = std::string(missing_program_text);
    return check;
  }
  if (!check.enrolled) {
    // The identity is gone (forgotten, or removed by hand): an agent still held from before would
    // keep the old identity in memory, so it is stopped.
    bool held;
    {
      std::lock_guard child_lock(agent.child_mu);
      held = agent.child.has_value();
    }
    if (held) stop_agent(agent);
    return check;
  }

  if (auto status = agent_control_call(agent, "GET", status_path)) {
    check.status = std::move(*status);
    return check;
  }

  // The start list's lock is held from the live-child question to the recorded start, so two
  // checks that overlap never both start an agent.
  std::lock_guard starts_lock(agent.starts_mu);
  if (agent.ending || agent.forgetting > 0 || is_leaving(agent)) return check;
  {
    std::lock_guard child_lock(agent.child_mu);
    if (agent.child) {
      auto ended = agent.child->try_wait();
      if (ended && !*ended) return check;  // starting, or running without answering
      agent.child.reset();
    }
  }

  auto now = agent.clock();
  std::erase_if(agent.starts, [&](Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - start) >= restart_window;
  });
  if (static_cast<int>(agent.starts.size()) >= restart_limit) {
    check.trouble = lib::cat("The agent stopped ", restart_limit,
                             " times in ten minutes and was not started again. Its log is agent.log in ",
                             path_text(agent.folder), ".");
    return check;
  }

  std::error_code ignored;
  fs::create_directories(agent.folder, ignored);
  int log = ::open((agent.folder / "agent.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);

  ProcessCommand command = agent_command(agent);
  command.args = {"connect", "--control"};
  command.err_file = log;
  auto child = Child::start(command);
  if (log >= 0) ::close(log);
  if (!child) {
    check.trouble = "The agent could not be started: " + child.error();
    return check;
  }
  agent.starts.push_back(agent.clock());
  std::lock_guard child_lock(agent.child_mu);
  agent.child = std::move(*child);
  return check;
}

bool is_leaving(const Agent& agent) { return agent.leaving && agent.leaving(); }

StartsHeld::StartsHeld(Agent& agent) : agent_(agent) {
  std::lock_guard lock(agent_.starts_mu);
  ++agent_.forgetting;
}

StartsHeld::~StartsHeld() {
  std::lock_guard lock(agent_.starts_mu);
  --agent_.forgetting;
}

void stop_agent(Agent& agent) {
  // A check that is starting the agent holds the start list's lock until its child is recorded:
  // waiting for that lock here lets the stop below find that child.
  { std::lock_guard wait_for_start(agent.starts_mu); }
  std::optional<Child> child;
  {
    std::lock_guard lock(agent.child_mu);
    child.swap(agent.child);
  }
  if (!child) return;
  child->signal(SIGTERM);
  auto deadline = Clock::now() + agent.stop_grace;
  while (Clock::now() < deadline) {
    auto ended = child->try_wait();
    if (ended && *ended) return;
    std::this_thread::sleep_for(agent.stop_poll);
  }
  child->signal(SIGKILL);
  child->wait();
  std::error_code ignored;
  std::filesystem::remove(agent.folder / "control.json", ignored);
}

void stop_agent_for_good(Agent& agent) {
  {
    std::lock_guard lock(agent.starts_mu);
    agent.ending = true;
  }
  stop_agent(agent);
}

}  // namespace corvella_desktop::agent
