#include "agent/cmd/corvella-agent/flags.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "agent/common/text.h"

namespace corvella_agent::cli {
namespace {

bool parse_bool(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (s == y) return out = true, true;
  for (const char* n : no)
    if (s == n) return out = false, true;
  return false;
}

// Gives "" on success, else the reason ("parse error" or "value out of range").
std::string parse_number(const std::string& s, double& out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return "parse error";
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return "parse error";
  if (errno == ERANGE && std::isinf(v)) return "value out of range";
  out = v;
  return "";
}

}  // namespace


std::string* FlagSet::text(const std::string& name, std::string fallback, std::string help) {
  Flag& f = flags_[name];
  f.kind = Kind::text;
  f.help = std::move(help);
  f.text_default = fallback;
  f.text_value = std::move(fallback);
  return &f.text_value;
}

bool* FlagSet::toggle(const std::string& name, std::string help) {
  Flag& f = flags_[name];
  f.kind = Kind::toggle;
  f.help = std::move(help);
  return &f.toggle_value;
}

double* FlagSet::number(const std::string& name, double fallback, std::string help) {
  Flag& f = flags_[name];
  f.kind = Kind::number;
  f.help = std::move(help);
  f.number_default = fallback;
  f.number_value = fallback;
  return &f.number_value;
}

void FlagSet::print_defaults(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::text) line += " string";
    if (f.kind == Kind::number) line += " float";
    line += "\n    \t" + f.help;
    if (f.kind == Kind::text && !f.text_default.empty())
      line += " (default " + common::quote(f.text_default) + ")";
    if (f.kind == Kind::number && f.number_default != 0)
      line += " (default " + common::number_text(f.number_default) + ")";
    out << line << "\n";
  }
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  auto refuse = [&](const std::string& message) {
    err << message << "\n";
    print_defaults(err);
    return Outcome::error;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return refuse("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        print_defaults(err);
        return Outcome::help;
      }
      return refuse("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::toggle) {
      if (has_value) {
        if (!parse_bool(value, f.toggle_value))
          return refuse("invalid boolean value " + common::quote(value) + " for -" + name +
                        ": parse error");
      } else {
        f.toggle_value = true;
      }
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return refuse("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (f.kind == Kind::text) {
      f.text_value = value;
    } else if (auto why = parse_number(value, f.number_value); !why.empty()) {
      return refuse("invalid value " + common::quote(value) + " for flag -" + name + ": " + why);
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::ok;
}

}  // namespace corvella_agent::cli
