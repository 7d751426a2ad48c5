// The hardware screen: how the service sees this computer (its entry in the account's fleet list),
// asking the service to test it again, and the local accelerator test run by the agent's bench.
//
// This computer is known to the service only by the device id that the running agent reports, so
// specs and retest ask the agent first (after the token rule); test_computer needs only the agent
// program. All three run inside a command's task and may overlap.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop/src/lib/dispatcher.h"
#include "desktop/src/lib/state.h"
#include "desktop/src/records/computer.h"
#include "desktop/src/records/specs.h"
#include "desktop/src/session/session.h"

namespace corvella_desktop::specs {

using records::Specs;
using records::TestSummary;
using session::Result;

// Asks the running agent for its status (GET /v1/status); none when it does not answer.
using AgentStatus = std::function<std::optional<records::Status>()>;

// Runs the agent's benchmark and waits for it: its result value, or a failure text. It may throw,
// as a task that ends without either.
using Benchmark = std::function<std::expected<records::RawJson, std::string>()>;

// GET /fleet; the first entry whose id equals `device_id` byte for byte, or none.
Result<std::optional<Specs>> fetch_device_specs(session::Session& session, const session::Token& token,
                                                const std::string& device_id);

// This computer's entry of the fleet list, or none.
Result<std::optional<Specs>> specs(session::Session& session, const AgentStatus& agent_status);

// POST /devices/{id}/retest, then this computer's entry as `specs` gives it.
Result<std::optional<Specs>> retest(session::Session& session, const AgentStatus& agent_status);

// Runs the benchmark when `program` is a regular file (links followed), else no_agent; a failure
// text is sorted into its why code; a benchmark that ends without result or text (it throws) is a
// panic, handed to the panic hook, and gives agent_silent.
Result<TestSummary> test_computer(const std::filesystem::path& program, const Benchmark& benchmark);

// Plugs in specs, retest and test_computer, each taking the managed Session and Agent at every call.
void register_specs_bodies(lib::Dispatcher& dispatcher, lib::ManagedState& state,
                           std::shared_ptr<session::Session> session);

}  // namespace corvella_desktop::specs
