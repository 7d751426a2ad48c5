// This computer's name, and the machine name made from it (the name the agent enrolls under, the
// label of a sign-in, the name that about reports).
#pragma once

#include <string>
#include <string_view>

namespace corvella_desktop::session {

// The trimmed output of `hostname` (run from the search path, its exit status ignored) when it
// could be started and printed something; else COMPUTERNAME as it stands; else "". Blocks the
// calling thread while `hostname` runs.
std::string read_computer_name();

// 1 to 40 ASCII letters, digits, '-' and '_', never starting with '-' or '_': the part before the
// first '.', every other character replaced by '-'; "my-computer" when nothing is left.
std::string agent_machine_name(std::string_view computer_name);

}  // namespace corvella_desktop::session
