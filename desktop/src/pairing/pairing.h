// Pairing: making this computer a device of the signed-in account and putting that device into one
// of the account's drunes.
//
// `pair` does all that needs no choice of the user: a one-time code for this computer's name, the
// agent's enrollment with it, the wait until the agent answers (only its status tells which device
// this computer is), then the drune: "My drune" made on an account without one, the one drune on
// an account with one; with several it answers the list and the page calls `join_drune` with the
// drune the user picked. Both end in `choose_drune`, which puts the device into the drune at the
// service and remembers that drune in settings.json.
//
// Commands run as tasks; the wait sleeps on the calling task's thread and holds no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/src/agent/agent.h"
#include "desktop/src/records/computer.h"
#include "desktop/src/session/session.h"

namespace corvella_desktop::pairing {

using session::Result;

// The name of the drune made for an account that has none.
inline constexpr std::string_view first_drune_name = "My drune";

// How long pair waits for the agent to answer after the enrollment, and the pause between checks.
struct AgentWait {
  std::chrono::milliseconds limit{20'000};
  std::chrono::milliseconds pause{300};
};

// The computer-name rule: trimmed of Unicode white space, 1 to 40 characters, each an ASCII letter,
// digit, '-', '.' or '_', the first a letter or digit. The trimmed name, or bad_name.
Result<std::string> check_computer_name(std::string_view name);

// Pairs this computer: see above. `settings` is the path of settings.json.
Result<records::PairSummary> pair(session::Session& session, agent::Agent& agent,
                                  const std::filesystem::path& settings, std::string_view name,
                                  AgentWait wait = {});

// Puts this computer, as the running agent names it, into `drune`. The agent is not started here.
Result<std::monostate> join_drune(session::Session& session, const agent::Agent& agent,
                                  const std::filesystem::path& settings, const records::Drune& drune);

// PUT the device into the drune, then remember the drune in settings.json (a failed save: settings;
// the device stays in the drune).
Result<std::monostate> choose_drune(session::Session& session, const session::Token& token,
                                    const std::filesystem::path& settings, const records::Drune& drune,
                                    const std::string& device_id);

}  // namespace corvella_desktop::pairing
