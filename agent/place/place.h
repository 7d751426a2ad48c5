// Where the agent keeps its state: the agent folder (identity, control file, pause marker), the
// owner's model list, the hosted model files and the model runtime beside the agent program.
// Every function reads the environment afresh and keeps no state.
#pragma once

#include <string>

#include "agent/common/error.h"

namespace corvella_agent::place {

// The user's configuration folder: $XDG_CONFIG_HOME when set and not empty (it must be absolute),
// else $HOME/.config.
[[nodiscard]] common::Result<std::string> config_dir();

// The agent folder: the configuration folder followed by "/corvella"; empty when there is none.
[[nodiscard]] std::string home();

// The owner's model list when CORVELLA_MODELS_FILE is not set.
[[nodiscard]] std::string models_file();

// The hosted model files when CORVELLA_MODEL_DIR is not set.
[[nodiscard]] std::string models_dir();

// "llama-server" in the folder of the running agent program, when it is there and not a folder;
// else empty.
[[nodiscard]] std::string runtime();

// The same rule for a given program path (used by `runtime`, and by tests).
[[nodiscard]] std::string runtime_beside(const std::string& program);

}  // namespace corvella_agent::place
