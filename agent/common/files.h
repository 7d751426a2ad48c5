// Small state files of the agent, written so that a reader never sees half a file and a planted
// link never redirects the write.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "agent/common/error.h"

namespace corvella_agent::common {

// Makes `dir` and its missing parents with `mode` (0700 by default). A folder that already exists
// keeps its mode.
[[nodiscard]] Status make_dirs(const std::string& dir, mode_t mode = 0700);

// Writes `data` to `path` atomically: a fresh "<path>.tmp" in the same folder is created
// exclusively with `mode` and without following a symlink (an old .tmp file is removed first, a
// symlink there is removed, never followed), written, synced and renamed over `path`.
[[nodiscard]] Status write_file_atomic(const std::string& path, std::string_view data,
                                       mode_t mode = 0600);

// Reads a whole file. Gives an error sentence naming the path on failure.
[[nodiscard]] Result<std::string> read_file(const std::string& path);

// True when something (of any kind) is at `path`.
[[nodiscard]] bool exists(const std::string& path);

}  // namespace corvella_agent::common
