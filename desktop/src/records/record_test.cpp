// The engine's rules, once, through a table of texts read as real records and written back.
#include "desktop/src/records/record.h"

#include <functional>

#include <gtest/gtest.h>

#include "desktop/src/records/checks.h"
#include "desktop/src/records/fuzz.h"
#include "desktop/src/records/records.h"

namespace corvella_desktop::records {
namespace {

// Reads `text` as T and writes it back; "unreadable" when it does not read.
template <class T>
std::string round_trip(std::string_view text) {
  auto r = read_reply<T>(text);
  return r ? write(*r) : "unreadable";
}

struct Case {
  const char* what;
  std::function<std::string(std::string_view)> run;
  std::string input;
  std::string want;
};

std::string nested(int levels) {
  // A Drune whose unknown key holds arrays so that the whole body is `levels` deep.
  return R"({"id":"d","name":"n","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(RecordEngine, ReadsAndWritesByTheRules) {
  const std::string account_a = R"({"id":"a","email":null,"display_name":null,"confirmed":false})";
  const std::vector<Case> cases = {
      // Keys: exact bytes, unknown keys skipped whatever they hold, a known key twice refused.
      {"other case is another key", round_trip<Account>,
       R"({"id": "a", "Id": "b", "extra": {"deep": [1, 2]}})", account_a},
      {"duplicate key", round_trip<Account>, R"({"id":"a","id":"b"})", "unreadable"},
      {"duplicate unknown key is fine", round_trip<Account>, R"({"id":"a","x":1,"x":2})", account_a},
      {"unknown value must be well-formed", round_trip<Account>, R"({"id":"a","x":[1,}])", "unreadable"},
      {"missing required key", round_trip<Account>, R"({"email":"e"})", "unreadable"},
      {"null for required key", round_trip<Account>, R"({"id":null})", "unreadable"},
      {"null for defaulted key", round_trip<Account>, R"({"id":"a","confirmed":null})", "unreadable"},
      {"null for optional key", round_trip<Account>, R"({"id":"a","email":null})", account_a},
      {"wrong type", round_trip<Account>, R"({"id":7})", "unreadable"},
      {"optional record null", round_trip<Identity>, R"({"check":null})",
       R"({"required":false,"method":null,"verified":false,"check":null})"},
      {"defaulted record null", round_trip<Deletion>, R"({"can_delete":true,"forfeits":null})", "unreadable"},
      {"list null", round_trip<HistoryReply>, R"({"entries":null})", "unreadable"},
      {"list element of wrong type", round_trip<Deletion>, R"({"can_delete":true,"reasons":["a",1]})",
       "unreadable"},
      // Array form.
      {"array up to shortest", round_trip<Account>, R"(["a",null,null])", account_a},
      {"array shorter than shortest", round_trip<Account>, R"(["a"])", "unreadable"},
      {"array of every key", round_trip<Account>, R"(["a","e@x",null,true])",
       R"({"id":"a","email":"e@x","display_name":null,"confirmed":true})"},
      {"array too long", round_trip<Account>, R"(["a",null,null,true,1])", "unreadable"},
      {"empty array where shortest is 0", round_trip<Forfeits>, "[]", R"({"purchased":0,"promotional":0})"},
      {"array holding a record", round_trip<SessionReply>, R"([{"id":"u"},"t"])",
       R"({"account":{"id":"u","email":null,"display_name":null,"confirmed":false},"session_token":"t"})"},
      {"array in the wrong order", round_trip<SessionReply>, R"(["t",{"id":"u"}])", "unreadable"},
      // Not a record at all.
      {"null body", round_trip<Account>, "null", "unreadable"},
      {"blank body", round_trip<Forfeits>, " \n\t\r ", "unreadable"},
      {"empty body", round_trip<Forfeits>, "", "unreadable"},
      {"unicode blank body", round_trip<Forfeits>, "\xc2\xa0\xe3\x80\x80", "unreadable"},
      {"blank body as any value", round_trip<Json>, " \n", "null"},
      {"a string", round_trip<Account>, R"("a")", "unreadable"},
      {"trailing text", round_trip<HistoryReply>, R"({"entries": []} x)", "unreadable"},
      {"trailing white space", round_trip<HistoryReply>, "\n {\"entries\": []} \r\n", R"({"entries":[]})"},
      {"two values", round_trip<Forfeits>, "{}{}", "unreadable"},
      // Integers.
      {"1.0 is no integer", round_trip<Wallet>, R"({"subcredits_per_credit":1.0})", "unreadable"},
      {"1e3 is no integer", round_trip<Wallet>, R"({"subcredits_per_credit":1e3})", "unreadable"},
      {"quoted number", round_trip<Wallet>, R"({"subcredits_per_credit":"5"})", "unreadable"},
      {"int64 bounds", round_trip<Forfeits>, R"([-9223372036854775808,9223372036854775807])",
       R"({"purchased":-9223372036854775808,"promotional":9223372036854775807})"},
      {"2^63 as int64", round_trip<Forfeits>, R"([9223372036854775808])", "unreadable"},
      {"u32 bound", round_trip<Allowance>, R"({"used_today":4294967295})",
       R"({"daily_limit":null,"used_today":4294967295,"price":0})"},
      {"2^32 as u32", round_trip<Allowance>, R"({"used_today":4294967296})", "unreadable"},
      {"u64 bound", round_trip<Allowance>, R"({"price":18446744073709551615})",
       R"({"daily_limit":null,"used_today":0,"price":18446744073709551615})"},
      {"2^64 as u64", round_trip<Allowance>, R"({"price":18446744073709551616})", "unreadable"},
      {"-1 as unsigned", round_trip<Allowance>, R"({"price":-1})", "unreadable"},
      {"u16 bound", round_trip<Rules>, R"({"to_minute":65535,"from_minute":1500})",
       R"({"paused_by_hand":false,"only_idle":false,"idle_minutes":5,"only_mains":false,"only_hours":false,"from_minute":1500,"to_minute":65535})"},
      {"65536 as u16", round_trip<Rules>, R"({"from_minute":65536})", "unreadable"},
      {"leading zero", round_trip<Forfeits>, R"({"purchased":01})", "unreadable"},
      {"plus sign", round_trip<Forfeits>, R"({"purchased":+1})", "unreadable"},
      // Floating-point numbers take every JSON number.
      {"floats", round_trip<Gpu>, R"([null,16384])", R"({"name":null,"memory_mb":16384.0,"driver":null})"},
      {"float fraction", round_trip<Gpu>, R"({"memory_mb":1.5})", R"({"name":null,"memory_mb":1.5,"driver":null})"},
      {"float exponent", round_trip<Gpu>, R"({"memory_mb":-1E3})", R"({"name":null,"memory_mb":-1000.0,"driver":null})"},
      {"float shortest form", round_trip<Gpu>, R"({"memory_mb":0.1})", R"({"name":null,"memory_mb":0.1,"driver":null})"},
      {"float overflow", round_trip<Gpu>, R"({"memory_mb":1e400})", R"({"name":null,"memory_mb":null,"driver":null})"},
      {"float as text", round_trip<Gpu>, R"({"memory_mb":"1"})", "unreadable"},
      {"malformed number", round_trip<Gpu>, R"({"memory_mb":1.})", "unreadable"},
      // Any JSON value: sorted members, later duplicate wins, integers kept, others as doubles.
      {"any value", round_trip<Json>,
       R"({"b":[3,1e3,-0.5,18446744073709551615,100000000000000000000],"a":{"y":true,"x":null},"a":{"z":"s"}})",
       R"({"a":{"z":"s"},"b":[3,1000.0,-0.5,18446744073709551615,1e+20]})"},
      // Nesting.
      {"127 levels", round_trip<Drune>, nested(127), R"({"id":"d","name":"n"})"},
      {"128 levels", round_trip<Drune>, nested(128), "unreadable"},
      {"very deep", round_trip<Json>, std::string(100000, '['), "unreadable"},
      // Strings.
      {"escapes decoded and written", round_trip<Drune>,
       R"({"id":"a\"b\\c\/d","name":"\u00e9\ud83d\ude00\n\u0001"})",
       "{\"id\":\"a\\\"b\\\\c/d\",\"name\":\"\xc3\xa9\xf0\x9f\x98\x80\\n\\u0001\"}"},
      {"invalid UTF-8", round_trip<Drune>, "{\"id\":\"\xff\",\"name\":\"n\"}", "unreadable"},
      {"invalid UTF-8 in a skipped value", round_trip<Drune>, "{\"id\":\"a\",\"name\":\"n\",\"x\":[\"\xc0\xaf\"]}",
       "unreadable"},
      {"lone surrogate", round_trip<Drune>, R"({"id":"\ud800","name":"n"})", "unreadable"},
      {"raw control character", round_trip<Drune>, "{\"id\":\"a\tb\",\"name\":\"n\"}", "unreadable"},
      {"bad escape", round_trip<Drune>, R"({"id":"\x","name":"n"})", "unreadable"},
      {"unterminated", round_trip<Drune>, R"({"id":"a","name":"n")", "unreadable"},
      {"trailing comma", round_trip<Drune>, R"({"id":"a","name":"n",})", "unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(c.input), c.want);
  }
}

TEST(RecordEngine, ReasonsNameWhereTheReadFailed) {
  struct Row {
    std::string input;
    std::string want;
  };
  const std::vector<Row> rows = {
      {R"({"devices":[{"id":"a"},{"id":"b","hardware":{"cpu":{"cores":-1}}}]})",
       "devices[1].hardware.cpu.cores: -1 is out of range for an unsigned 32-bit integer"},
      {R"({"devices":[{"online":true}]})", "devices[0]: Specs: the key id is missing"},
      {R"({"devices":[{"id":"a","id":"a"}]})", "devices[0]: Specs: the key id is given twice"},
      {R"({"devices":{}})", "devices: expected a list"},
      {R"(["a","b"])", "devices: expected a list"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input);
    auto r = read<FleetReply>(row.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, row.want);
  }
}

TEST(RecordEngine, ReadsPageArgumentsFromParsedValues) {
  // The page's text was parsed already: a repeated key counts once, with its later value.
  auto args = Json::parse(R"({"drune":{"id":"a","id":"b","name":"n"},"guest":null,
                              "price":{"drune_id":"d","accept_price":5.0},"rules":[true]})");
  auto drune = read_argument<Drune>(args, "drune");
  ASSERT_TRUE(drune);
  EXPECT_EQ(drune->id, "b");

  auto guest = read_argument<std::optional<Guest>>(args, "guest");
  ASSERT_TRUE(guest);
  EXPECT_FALSE(*guest);
  auto absent = read_argument<std::optional<Guest>>(args, "other");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  auto price = read_argument<std::optional<Guest>>(args, "price");
  ASSERT_FALSE(price);
  EXPECT_NE(price.error().reason.find("accept_price"), std::string::npos) << price.error().reason;

  auto missing = read_argument<Choices>(args, "choices");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().reason.find("choices"), std::string::npos);

  auto rules = read_argument<Rules>(args, "rules");
  ASSERT_TRUE(rules);
  EXPECT_TRUE(rules->paused_by_hand);
  EXPECT_EQ(rules->idle_minutes, 5u);
}

TEST(RecordEngine, WritesRequestBodiesWithSortedKeys) {
  std::vector<Message> messages = {{"user", "hi"}, {"assistant", "hello \"you\""}};
  Json body = {{"stream", true}, {"model", "m"}, {"messages", to_json(messages)}, {"accept_price", 5}};
  EXPECT_EQ(write_body(body),
            R"({"accept_price":5,"messages":[{"content":"hi","role":"user"},)"
            R"({"content":"hello \"you\"","role":"assistant"}],"model":"m","stream":true})");
}

TEST(RecordEngine, WritesOwnTextsAsValidJson) {
  // Texts that did not come through the reader (a host name, a process's output) may hold any bytes.
  EXPECT_EQ(write(std::string("a\xff" "b\x1f")), "\"a\xef\xbf\xbd" "b\\u001f\"");
  // One U+FFFD per broken sequence: a stray byte, or the start of a character that breaks off.
  const std::string bad = "\xef\xbf\xbd";
  struct Row {
    std::string in;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"\xe2\x82" "a", bad + "a"},                       // three-byte character cut after two
      {"\xf0\x9f\x98", bad},                             // four-byte character cut at the end
      {"\xf0\x9f\x98\xf0\x9f\x98\x80", bad + "\xf0\x9f\x98\x80"},
      {"\x80\x80", bad + bad},                           // stray continuation bytes, one each
      {"\xc0\xaf", bad + bad},                           // an overlong form is no start
      {"\xed\xa0\x80", bad + bad + bad},                 // an encoded surrogate is no start either
      {"\xe0\x9f\x80", bad + bad + bad},                 // nor an overlong three-byte form
      {"\xf4\x90\x80\x80", bad + bad + bad + bad},       // beyond U+10FFFF
      {"\xf5\x80", bad + bad},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(repair_utf8(row.in), row.want);
  }
  EXPECT_EQ(write(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(write(std::vector<std::optional<int64_t>>{std::nullopt, -3}), "[null,-3]");
}

TEST(PathChecks, IdsAndModelNames) {
  struct Row {
    std::string text;
    bool id;
    bool model;
  };
  const std::vector<Row> rows = {
      {"", false, false},
      {std::string(64, 'a'), true, true},
      {std::string(65, 'a'), false, true},
      {std::string(100, 'm'), false, true},
      {std::string(101, 'm'), false, false},
      {"A-9-z", true, true},
      {"a_b", false, true},
      {"a b", false, false},
      {"caf\xc3\xa9", false, false},
      {".", false, false},
      {"..", false, false},
      {"...", false, true},
      {"llama3:8b@q4_K.M-x", false, true},
      {"org/model", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(valid_id(row.text), row.id);
    EXPECT_EQ(valid_model_name(row.text), row.model);
  }
  EXPECT_EQ(models_dir("/home/u/.local/share"), "/home/u/.local/share/corvella/models");
}

TEST(RecordEngine, SurvivesHostileBytes) {
  const std::vector<std::string> inputs = {
      "", "[", "{", "{\"", "\"\\u", "[1,", std::string(5000, '{'), std::string(3000, '[') + "1",
      "{\"id\":\"a\",\"name\":\"b\"}", "[\"a\",\"b\"]", "-", "1e999999", "\xff\xfe", "[[],{}]"};
  for (const auto& in : inputs) read_every_record(in);
  EXPECT_GT(read_every_record(R"(["a","b"])"), 5);  // Drune, Message, ... read this
}

}  // namespace
}  // namespace corvella_desktop::records
