// The table of the desktop program's 46 page commands: each name with its page arguments (names as
// the page sends them, camelCase) and whether the dispatcher answers it at once on the GUI thread
// or runs it as a task. Also the reading of a call's argument record against that table.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvella_desktop::lib {

enum class ArgType {
  text,         // a JSON string
  boolean,      // true or false
  u8,           // an integer 0..255
  u64,          // an integer 0..2^64-1
  messages,     // a list of Message {role, content}
  drune,        // Drune {id, name}
  rules,        // Rules, every key optional
  choices,      // Choices {delete_models, remove_from_account}
  guest,        // Guest {drune_id, accept_price}, or null
  channel,      // a channel object of the page
};

struct Argument {
  std::string_view name;
  ArgType type;
};

enum class Runs { task, at_once };

struct CommandSpec {
  std::string_view name;
  std::span<const Argument> arguments;
  Runs runs;
};

// All 46 commands, in the order of the table.
[[nodiscard]] std::span<const CommandSpec> command_table();

// The command of exactly this name (same length, same bytes), or null.
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

// The rejection texts of the bridge.
[[nodiscard]] std::string not_found_text(std::string_view name);
[[nodiscard]] std::string invalid_args_text(std::string_view argument, std::string_view command,
                                            std::string_view reason);

// Reads the arguments of `spec` from the call's record (other keys are ignored). Gives an object
// holding just the command's arguments, each checked against its type, or the rejection text of
// the first argument that is missing (a guest too: the page sends null for none) or cannot be
// read.
[[nodiscard]] std::expected<nlohmann::json, std::string> read_arguments(const CommandSpec& spec,
                                                                        const nlohmann::json& record);

// The channel id inside a channel argument.
inline constexpr std::string_view channel_key = "__corvellaChannel";

}  // namespace corvella_desktop::lib
