// The agent's command line: `main` picks the sub-command by the first argument, each sub-command
// parses its own flags, does its work, writes its fixed output and gives the exit status. Output
// goes to the streams in `Io`, so tests can run a sub-command in-process as well as the program.
//
// Contract with the desktop program: a failure ends in exactly one line "corvella-agent: <one
// sentence>" on standard error with status 1; a flag error writes the error and the flag list
// with status 2; `-h`/`-help` writes the flag list with status 0.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/error.h"

namespace corvella_agent::cli {

struct Io {
  std::ostream& out;
  std::ostream& err;
};

// The eight usage lines, joined by line breaks.
extern const char* const kUsage;

// Runs the program with `args` (without the program's own name); gives the exit status.
int main(const std::vector<std::string>& args, Io io);

// Writes "corvella-agent: <message>" and a line break to standard error; gives 1.
int fail(Io io, std::string_view message);

// The --identity value when not empty, else the default identity path; fails with "cannot find a
// folder to keep the identity in: <reason>".
[[nodiscard]] common::Result<std::string> identity_path(const std::string& flag);

// The sub-commands; each gets the arguments after its name.
int cmd_enroll(const std::vector<std::string>& args, Io io);
int cmd_forget(const std::vector<std::string>& args, Io io);
int cmd_connect(const std::vector<std::string>& args, Io io);
int cmd_run(const std::vector<std::string>& args, Io io);
int cmd_bench(const std::vector<std::string>& args, Io io);
// `tenant-shell` (box = false) and `tenant-box` (box = true).
int cmd_tenant(bool box, const std::vector<std::string>& args, Io io);

}  // namespace corvella_agent::cli
