#include "desktop/src/lib/commands.h"
#include "desktop/src/lib/text.h"

#include <array>
#include <cstdint>
#include <optional>

namespace corvella_desktop::lib {
namespace {

using json = nlohmann::json;
using enum ArgType;

constexpr Argument none[] = {{"", text}};  // placeholder for commands without arguments
constexpr std::span<const Argument> no_args = std::span(none, 0);

constexpr Argument a_sign_in[] = {{"email", text}, {"password", text}};
constexpr Argument a_sign_up[] = {{"email", text}, {"password", text}, {"displayName", text}};
constexpr Argument a_email[] = {{"email", text}};
constexpr Argument a_confirm[] = {{"confirm", text}};
constexpr Argument a_check_id[] = {{"checkId", text}};
constexpr Argument a_messages[] = {{"messages", messages}};
constexpr Argument a_convert[] = {{"amount", u64}, {"key", text}};
constexpr Argument a_paused[] = {{"paused", boolean}};
constexpr Argument a_rules[] = {{"rules", rules}};
constexpr Argument a_name[] = {{"name", text}};
constexpr Argument a_drune[] = {{"drune", drune}};
constexpr Argument a_choices[] = {{"choices", choices}};
constexpr Argument a_progress[] = {{"progress", channel}};
constexpr Argument a_on[] = {{"on", boolean}};
constexpr Argument a_ask[] = {{"model", text}, {"messages", messages}, {"guest", guest}, {"pieces", channel}};
constexpr Argument a_order[] = {{"model", text}, {"install", boolean}};
constexpr Argument a_q[] = {{"q", text}};
constexpr Argument a_member[] = {{"druneId", text}, {"attach", boolean}};
constexpr Argument a_drune_id[] = {{"druneId", text}};
constexpr Argument a_rename[] = {{"druneId", text}, {"name", text}};
constexpr Argument a_drune_member[] = {{"druneId", text}, {"deviceId", text}, {"add", boolean}};
constexpr Argument a_device_rename[] = {{"deviceId", text}, {"name", text}};
constexpr Argument a_device_id[] = {{"deviceId", text}};
constexpr Argument a_count[] = {{"count", u8}};

constexpr Runs task = Runs::task;
constexpr Runs at_once = Runs::at_once;

constexpr std::array<CommandSpec, 46> table{{
    {"session_view", no_args, task},
    {"sign_in", a_sign_in, task},
    {"sign_out", no_args, task},
    {"sign_up", a_sign_up, task},
    {"request_reset", a_email, task},
    {"deletion_view", no_args, task},
    {"delete_account", a_confirm, task},
    {"identity_view", no_args, task},
    {"identity_cancel", a_check_id, task},
    {"chat_status", no_args, task},
    {"chat_ask", a_messages, task},
    {"wallet_view", no_args, task},
    {"wallet_convert", a_convert, task},
    {"computer", no_args, task},
    {"set_paused", a_paused, task},
    {"set_rules", a_rules, task},
    {"pair", a_name, task},
    {"join_drune", a_drune, task},
    {"unpair", no_args, task},
    {"uninstall", a_choices, task},
    {"specs", no_args, task},
    {"retest", no_args, task},
    {"test_computer", no_args, task},
    {"update_check", no_args, task},
    {"update_install", a_progress, task},
    {"about", no_args, at_once},
    {"quit", no_args, at_once},
    {"set_crash_reports", a_on, at_once},
    {"set_start_at_login", a_on, at_once},
    {"stop_asking", no_args, at_once},
    {"ask", a_ask, task},
    {"models", no_args, task},
    {"order_model", a_order, task},
    {"public_view", no_args, task},
    {"public_drunes", a_q, task},
    {"public_member", a_member, task},
    {"public_chat", a_drune_id, task},
    {"drunes_view", no_args, task},
    {"drune_create", a_name, task},
    {"drune_rename", a_rename, task},
    {"drune_delete", a_drune_id, task},
    {"drune_member", a_drune_member, task},
    {"devices_view", no_args, task},
    {"device_rename", a_device_rename, task},
    {"device_remove", a_device_id, task},
    {"enrollment_codes", a_count, task},
}};

// How a JSON value is named in a reason ("string \"x\"", "integer `5`", "map", ...).
std::string shown(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return cat("boolean `", v.get<bool>(), "`");
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return cat("integer `", v.dump(), "`");
    case json::value_t::number_float: return cat("floating point `", v.dump(), "`");
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string wrong_type(const json& v, std::string_view expected) {
  return cat("invalid type: ", shown(v), ", expected ", expected);
}

std::optional<std::string> read_unsigned(const json& v, uint64_t max, std::string_view expected) {
  // Parsed JSON keeps non-negative integers unsigned; values built in code may be signed.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    if (v.get<uint64_t>() > max) return cat("invalid value: ", shown(v), ", expected ", expected);
    return std::nullopt;
  }
  if (v.is_number_integer()) return cat("invalid value: ", shown(v), ", expected ", expected);
  return wrong_type(v, expected);
}

struct Field {
  std::string_view key;
  ArgType type;
  bool required;
};

std::optional<std::string> read_value(const json& v, ArgType type);

// A record is an object (unknown keys ignored) or an array of its fields in order.
std::optional<std::string> read_record(const json& v, std::span<const Field> fields,
                                       std::string_view what) {
  if (v.is_array()) {
    if (v.size() > fields.size())
      return cat("invalid length ", v.size(), ", expected ", what, " with at most ", fields.size(), " elements");
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size()) {
        if (fields[i].required) return cat("missing field `", fields[i].key, "`");
        continue;
      }
      if (auto why = read_value(v[i], fields[i].type)) return cat(*why, " at `", fields[i].key, "`");
    }
    return std::nullopt;
  }
  if (!v.is_object()) return wrong_type(v, what);
  for (const auto& f : fields) {
    auto it = v.find(f.key);
    if (it == v.end()) {
      if (f.required) return cat("missing field `", f.key, "`");
      continue;
    }
    if (auto why = read_value(*it, f.type)) return cat(*why, " at `", f.key, "`");
  }
  return std::nullopt;
}

constexpr Field message_fields[] = {{"role", text, true}, {"content", text, true}};
constexpr Field drune_fields[] = {{"id", text, true}, {"name", text, true}};
constexpr Field choices_fields[] = {{"delete_models", boolean, true}, {"remove_from_account", boolean, true}};
constexpr Field guest_fields[] = {{"drune_id", text, true}, {"accept_price", u64, true}};
// Rules keys are all optional; the minutes are 16-bit and idle_minutes 32-bit.
enum : int { rules_u16 = 100, rules_u32 = 101 };

std::optional<std::string> read_rules(const json& v) {
  struct RulesField {
    std::string_view key;
    int kind;  // 0 boolean, rules_u16, rules_u32
  };
  static constexpr RulesField fields[] = {
      {"paused_by_hand", 0}, {"only_idle", 0},           {"idle_minutes", rules_u32}, {"only_mains", 0},
      {"only_hours", 0},     {"from_minute", rules_u16}, {"to_minute", rules_u16}};
  auto check = [](const json& x, int kind) -> std::optional<std::string> {
    if (kind == 0) return x.is_boolean() ? std::nullopt : std::optional(wrong_type(x, "a boolean"));
    if (kind == rules_u16) return read_unsigned(x, UINT16_MAX, "an unsigned 16-bit integer");
    return read_unsigned(x, UINT32_MAX, "an unsigned 32-bit integer");
  };
  if (v.is_array()) {
    if (v.size() > std::size(fields))
      return cat("invalid length ", v.size(), ", expected Rules with at most 7 elements");
    for (size_t i = 0; i < v.size(); ++i)
      if (auto why = check(v[i], fields[i].kind)) return cat(*why, " at `", fields[i].key, "`");
    return std::nullopt;
  }
  if (!v.is_object()) return wrong_type(v, "Rules");
  for (const auto& f : fields) {
    auto it = v.find(f.key);
    if (it != v.end())
      if (auto why = check(*it, f.kind)) return cat(*why, " at `", f.key, "`");
  }
  return std::nullopt;
}

std::optional<std::string> read_value(const json& v, ArgType type) {
  switch (type) {
    case text: return v.is_string() ? std::nullopt : std::optional(wrong_type(v, "a string"));
    case boolean: return v.is_boolean() ? std::nullopt : std::optional(wrong_type(v, "a boolean"));
    case u8: return read_unsigned(v, UINT8_MAX, "an unsigned 8-bit integer");
    case u64: return read_unsigned(v, UINT64_MAX, "an unsigned 64-bit integer");
    case messages: {
      if (!v.is_array()) return wrong_type(v, "a sequence of Message");
      for (size_t i = 0; i < v.size(); ++i)
        if (auto why = read_record(v[i], message_fields, "Message"))
          return cat(*why, " in message ", i);
      return std::nullopt;
    }
    case drune: return read_record(v, drune_fields, "Drune");
    case rules: return read_rules(v);
    case choices: return read_record(v, choices_fields, "Choices");
    case guest: return v.is_null() ? std::nullopt : read_record(v, guest_fields, "Guest");
    case channel: {
      if (!v.is_object() || !v.contains(channel_key) ||
          read_unsigned(v.at(channel_key), UINT64_MAX, "a channel id"))
        return wrong_type(v, "a channel");
      return std::nullopt;
    }
  }
  return "unknown argument type";
}

}  // namespace

std::span<const CommandSpec> command_table() { return table; }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : table)
    if (c.name == name) return &c;
  return nullptr;
}

std::string not_found_text(std::string_view name) { return cat("Command ", name, " not found"); }

std::string invalid_args_text(std::string_view argument, std::string_view command, std::string_view reason) {
  return cat("invalid args `", argument, "` for command `", command, "`: ", reason);
}

std::expected<json, std::string> read_arguments(const CommandSpec& spec, const json& record) {
  json out = json::object();
  for (const auto& arg : spec.arguments) {
    const json* value = nullptr;
    if (record.is_object()) {
      auto it = record.find(arg.name);
      if (it != record.end()) value = &*it;
    }
    if (value == nullptr) return std::unexpected(invalid_args_text(arg.name, spec.name, "missing value"));
    if (auto why = read_value(*value, arg.type))
      return std::unexpected(invalid_args_text(arg.name, spec.name, *why));
    out[std::string(arg.name)] = *value;
  }
  return out;
}

}  // namespace corvella_desktop::lib
