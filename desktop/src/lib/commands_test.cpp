#include "desktop/src/lib/commands.h"

#include <gtest/gtest.h>

#include <set>

namespace corvella_desktop::lib {
namespace {

using json = nlohmann::json;

TEST(CommandTable, HoldsTheFortySixCommandsOnceEachWithFiveInline) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 46u);
  std::set<std::string_view> names;
  std::set<std::string_view> inline_names;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    if (c.runs == Runs::at_once) inline_names.insert(c.name);
  }
  EXPECT_EQ(inline_names, (std::set<std::string_view>{"about", "quit", "set_crash_reports",
                                                       "set_start_at_login", "stop_asking"}));
}

TEST(CommandTable, ArgumentNamesAreThoseThePageSends) {
  struct Case {
    std::string_view command;
    std::vector<std::string_view> args;
  };
  const Case cases[] = {
      {"sign_up", {"email", "password", "displayName"}},
      {"identity_cancel", {"checkId"}},
      {"wallet_convert", {"amount", "key"}},
      {"ask", {"model", "messages", "guest", "pieces"}},
      {"drune_member", {"druneId", "deviceId", "add"}},
      {"public_member", {"druneId", "attach"}},
      {"update_install", {"progress"}},
      {"enrollment_codes", {"count"}},
      {"session_view", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    std::vector<std::string_view> got;
    for (const auto& a : spec->arguments) got.push_back(a.name);
    EXPECT_EQ(got, c.args);
  }
}

TEST(FindCommand, MatchesOnlyTheExactName) {
  for (std::string_view name : {"About", "about ", " about", "abou", "abouts", "", "sign-in", "SIGN_IN",
                                "plugin:autostart|enable", "plugin:updater|check"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_command(name), nullptr);
  }
  EXPECT_NE(find_command("about"), nullptr);
  EXPECT_EQ(not_found_text("about "), "Command about  not found");
}

TEST(ReadArguments, AcceptsWellTypedRecordsAndIgnoresOtherKeys) {
  struct Case {
    std::string_view command;
    json record;
    json want;
  };
  const Case cases[] = {
      {"sign_in", {{"email", "a@b.c"}, {"password", "pw"}, {"extra", 1}}, {{"email", "a@b.c"}, {"password", "pw"}}},
      {"session_view", json::object(), json::object()},
      {"session_view", nullptr, json::object()},
      {"set_paused", {{"paused", false}}, {{"paused", false}}},
      {"wallet_convert", {{"amount", 18446744073709551615ull}, {"key", "k"}},
       {{"amount", 18446744073709551615ull}, {"key", "k"}}},
      {"enrollment_codes", {{"count", 255}}, {{"count", 255}}},
      {"set_rules", {{"rules", json::object()}}, {{"rules", json::object()}}},
      {"set_rules", {{"rules", {true, false, 5}}}, {{"rules", {true, false, 5}}}},
      {"join_drune", {{"drune", {{"id", "d1"}, {"name", "Home"}, {"more", 0}}}},
       {{"drune", {{"id", "d1"}, {"name", "Home"}, {"more", 0}}}}},
      {"uninstall", {{"choices", {false, true}}}, {{"choices", {false, true}}}},
      {"ask", {{"model", "m"}, {"messages", json::array()}, {"guest", nullptr}, {"pieces", {{"__corvellaChannel", 3}}}},
       {{"model", "m"}, {"messages", json::array()}, {"guest", nullptr}, {"pieces", {{"__corvellaChannel", 3}}}}},
      {"ask",
       {{"model", "m"},
        {"messages", {{{"role", "user"}, {"content", "hi"}}}},
        {"guest", {{"drune_id", "p"}, {"accept_price", 0}}},
        {"pieces", {{"__corvellaChannel", 3}}}},
       {{"model", "m"},
        {"messages", {{{"role", "user"}, {"content", "hi"}}}},
        {"guest", {{"drune_id", "p"}, {"accept_price", 0}}},
        {"pieces", {{"__corvellaChannel", 3}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto got = read_arguments(*find_command(c.command), c.record);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadArguments, RefusesMissingOrIllTypedArgumentsWithTheBridgeText) {
  struct Case {
    std::string_view command;
    json record;
    std::string want;
  };
  const Case cases[] = {
      {"set_paused", json::object(), "invalid args `paused` for command `set_paused`: missing value"},
      {"set_paused", {{"paused", "true"}},
       "invalid args `paused` for command `set_paused`: invalid type: string \"true\", expected a boolean"},
      {"set_paused", {{"paused", nullptr}},
       "invalid args `paused` for command `set_paused`: invalid type: null, expected a boolean"},
      {"sign_in", {{"email", "a"}}, "invalid args `password` for command `sign_in`: missing value"},
      {"sign_in", {{"email", 5}, {"password", "p"}},
       "invalid args `email` for command `sign_in`: invalid type: integer `5`, expected a string"},
      {"enrollment_codes", {{"count", 256}},
       "invalid args `count` for command `enrollment_codes`: invalid value: integer `256`, expected an "
       "unsigned 8-bit integer"},
      {"wallet_convert", {{"amount", -1}, {"key", "k"}},
       "invalid args `amount` for command `wallet_convert`: invalid value: integer `-1`, expected an "
       "unsigned 64-bit integer"},
      {"wallet_convert", {{"amount", 1.5}, {"key", "k"}},
       "invalid args `amount` for command `wallet_convert`: invalid type: floating point `1.5`, expected an "
       "unsigned 64-bit integer"},
      {"join_drune", {{"drune", {{"id", "d1"}}}}, "invalid args `drune` for command `join_drune`: missing field `name`"},
      {"uninstall", {{"choices", {{"delete_models", nullptr}, {"remove_from_account", true}}}},
       "invalid args `choices` for command `uninstall`: invalid type: null, expected a boolean at `delete_models`"},
      {"set_rules", {{"rules", {{"from_minute", 70000}}}},
       "invalid args `rules` for command `set_rules`: invalid value: integer `70000`, expected an unsigned "
       "16-bit integer at `from_minute`"},
      {"set_rules", {{"rules", "all"}},
       "invalid args `rules` for command `set_rules`: invalid type: string \"all\", expected Rules"},
      {"chat_ask", {{"messages", {{{"role", "user"}}}}},
       "invalid args `messages` for command `chat_ask`: missing field `content` in message 0"},
      {"chat_ask", {{"messages", "hi"}},
       "invalid args `messages` for command `chat_ask`: invalid type: string \"hi\", expected a sequence of Message"},
      {"update_install", {{"progress", 7}},
       "invalid args `progress` for command `update_install`: invalid type: integer `7`, expected a channel"},
      {"ask", {{"model", "m"}, {"messages", json::array()}, {"guest", {{"drune_id", "p"}}}, {"pieces", {{"__corvellaChannel", 1}}}},
       "invalid args `guest` for command `ask`: missing field `accept_price`"},
      {"ask", {{"model", "m"}, {"messages", json::array()}, {"pieces", {{"__corvellaChannel", 1}}}},
       "invalid args `guest` for command `ask`: missing value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    auto got = read_arguments(*find_command(c.command), c.record);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

}  // namespace
}  // namespace corvella_desktop::lib
