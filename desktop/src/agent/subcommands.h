// The agent's short sub-commands as the desktop program runs them: `enroll` (join the service with
// a one-time code), `forget` (remove this computer's identity) and `bench` (the local accelerator
// test). Each turns the agent's exit status and output into success or one text.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/src/agent/agent.h"

namespace corvella_desktop::agent {

// Runs `enroll --server <server> --name <name>` and waits for it on the calling thread. The
// one-time code reaches the agent through its environment (CORVELLA_ENROLL_CODE), not its
// command line, where every local user could read it. Failure texts: "the agent could not be
// started: {}", the agent's last non-blank line of standard error, or "the agent refused"; any
// copy of the code in them reads "[code]".
[[nodiscard]] std::expected<void, std::string> enroll_agent(const Agent& agent, const std::string& server,
                                                            const std::string& code, const std::string& name);

// Stops the agent this program started (stop_agent), then runs `forget` and waits for it. Failure
// texts: the system's error text when it cannot be started, else all of its standard error,
// trimmed (possibly empty).
[[nodiscard]] std::expected<void, std::string> forget_agent(Agent& agent);

// Runs `bench` with the agent's own defaults and gives the one JSON value it prints, exactly as
// printed. Blocks the calling thread (a task of its own) until the test ends. Failure
// texts: "the agent could not be started: {}", "the test printed something that is not its
// result", the agent's last non-blank line of standard error without its "corvella-agent:"
// prefix, or "the test did not run".
[[nodiscard]] std::expected<records::RawJson, std::string> run_benchmark_task(std::shared_ptr<Agent> agent);

// The rules behind those texts, for the callers and the tests.
// The last line of `text` that is not blank (lines end at a line feed, a carriage return before it
// belongs to the line end; blank means only Unicode white space), or none.
[[nodiscard]] std::optional<std::string> last_non_blank_line(std::string_view text);
// `text` without Unicode white space at either end.
[[nodiscard]] std::string trim_space(std::string_view text);

}  // namespace corvella_desktop::agent
