#include "agent/cmd/corvella-agent/flags.h"

#include <gtest/gtest.h>
#include <sstream>

#include "agent/common/text.h"

namespace corvella_agent::cli {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string err;
  std::string text;
  bool toggle;
  double number;
  std::vector<std::string> rest;
};

Parsed parse(const std::vector<std::string>& args) {
  FlagSet flags("demo");
  auto* text = flags.text("server", "", "the server");
  auto* toggle = flags.toggle("control", "a switch");
  auto* number = flags.number("seconds", 6, "how long");
  std::ostringstream err;
  auto outcome = flags.parse(args, err);
  return {outcome, err.str(), *text, *toggle, *number, flags.rest()};
}

TEST(Flags, AcceptedForms) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool toggle;
    double number;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "", false, 6, {}},
      {{"-server", "a"}, "a", false, 6, {}},
      {{"--server", "a"}, "a", false, 6, {}},
      {{"--server=a=b"}, "a=b", false, 6, {}},
      {{"-server="}, "", false, 6, {}},
      {{"--server", "-x"}, "-x", false, 6, {}},  // the next argument is the value, dash or not
      {{"--control"}, "", true, 6, {}},
      {{"-control=false", "--seconds", "0.5"}, "", false, 0.5, {}},
      {{"--control=1", "--seconds=1e1"}, "", true, 10, {}},
      {{"--seconds", "-3"}, "", false, -3, {}},
      {{"--control", "extra", "--server", "a"}, "", true, 6, {"extra", "--server", "a"}},
      {{"--", "--server", "a"}, "", false, 6, {"--server", "a"}},
      {{"-", "--control"}, "", false, 6, {"-", "--control"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = parse(c.args);
    ASSERT_EQ(p.outcome, O::ok) << p.err;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.toggle, c.toggle);
    EXPECT_EQ(p.number, c.number);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(Flags, ErrorsAndHelp) {
  const std::string list =
      "Usage of demo:\n"
      "  -control\n"
      "    \ta switch\n"
      "  -seconds float\n"
      "    \thow long (default 6)\n"
      "  -server string\n"
      "    \tthe server\n";
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string err;
  };
  using O = FlagSet::Outcome;
  const Case cases[] = {
      {{"-h"}, O::help, list},
      {{"--help"}, O::help, list},
      {{"--server", "a", "-help"}, O::help, list},
      {{"--nope"}, O::error, "flag provided but not defined: -nope\n" + list},
      {{"--Server", "a"}, O::error, "flag provided but not defined: -Server\n" + list},
      {{"--server"}, O::error, "flag needs an argument: -server\n" + list},
      {{"--seconds", "six"}, O::error, "invalid value \"six\" for flag -seconds: parse error\n" + list},
      {{"--seconds="}, O::error, "invalid value \"\" for flag -seconds: parse error\n" + list},
      {{"--seconds", " 6"}, O::error, "invalid value \" 6\" for flag -seconds: parse error\n" + list},
      {{"--seconds", "1e999"}, O::error,
       "invalid value \"1e999\" for flag -seconds: value out of range\n" + list},
      {{"--control=maybe"}, O::error, "invalid boolean value \"maybe\" for -control: parse error\n" + list},
      {{"---server"}, O::error, "bad flag syntax: ---server\n" + list},
      {{"-=x"}, O::error, "bad flag syntax: -=x\n" + list},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.err, c.err);
  }
  EXPECT_EQ(FlagSet::exit_status(O::help), 0);
  EXPECT_EQ(FlagSet::exit_status(O::error), 2);
}

TEST(Flags, NumberTextForDefaultsAndArguments) {
  EXPECT_EQ(common::number_text(6), "6");
  EXPECT_EQ(common::number_text(0.5), "0.5");
  EXPECT_EQ(common::number_text(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(common::number_text(1e21), "1e+21");
  EXPECT_EQ(common::number_text(100000), "100000");
  EXPECT_EQ(common::number_text(1e6), "1e+06");
  EXPECT_EQ(common::number_text(0.0001), "0.0001");
  EXPECT_EQ(common::number_text(0.00001), "1e-05");
}

}  // namespace
}  // namespace corvella_agent::cli
