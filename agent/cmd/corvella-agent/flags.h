// The sub-commands' flag parser: one or two leading dashes, a value joined by "=" or given as the
// next argument, switches without a value, text and number flags. Parsing stops at the first
// argument that is not a flag, or after "--"; what follows is left to the caller.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace corvella_agent::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each returns a pointer to the value, which holds the default until `parse` sets it. The
  // pointers stay valid as long as the set lives.
  std::string* text(const std::string& name, std::string fallback, std::string help);
  bool* toggle(const std::string& name, std::string help);
  double* number(const std::string& name, double fallback, std::string help);

  enum class Outcome { ok, help, error };
  // Parses `args`. On `help` the flag list was written to `err`; on `error` the error and the flag
  // list. The exit status for those is `exit_status(outcome)`: 0 for help, 2 for an error.
  Outcome parse(const std::vector<std::string>& args, std::ostream& err);
  static int exit_status(Outcome outcome) { return outcome == Outcome::help ? 0 : 2; }

  // The arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  // The flag list: each flag with its kind, help text and default.
  void print_defaults(std::ostream& out) const;

 private:
  enum class Kind { text, toggle, number };
  struct Flag {
    Kind kind;
    std::string help;
    std::string text_value, text_default;
    bool toggle_value = false;
    double number_value = 0, number_default = 0;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;  // sorted by name for the list
  std::vector<std::string> rest_;
};

}  // namespace corvella_agent::cli
