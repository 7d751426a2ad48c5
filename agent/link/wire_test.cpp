#include "agent/link/wire.h"

#include <gtest/gtest.h>

namespace corvella_agent::link::wire {
namespace {

using namespace std::chrono_literals;

TEST(SocketAddress, BuildsTheDeviceSocketAddress) {
  struct Case {
    std::string server;
    std::string token;
    std::string want;
  } cases[] = {
      {"https://corvella.example/base/", "abc", "wss://corvella.example/device/websocket?token=abc&vsn=2.0.0"},
      {"https://corvella.example:8443///", "abc", "wss://corvella.example:8443/device/websocket?token=abc&vsn=2.0.0"},
      {"HTTPS://corvella.example?x=1#y", "abc", "wss://corvella.example/device/websocket?token=abc&vsn=2.0.0"},
      {"http://127.0.0.1:4000", "a b/c+d&e=f", "ws://127.0.0.1:4000/device/websocket?token=a+b%2Fc%2Bd%26e%3Df&vsn=2.0.0"},
      {"http://localhost:4000/", "t", "ws://localhost:4000/device/websocket?token=t&vsn=2.0.0"},
      {"http://[::1]:4000", "t", "ws://[::1]:4000/device/websocket?token=t&vsn=2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto got = socket_address(c.server, c.token);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SocketAddress, RefusesBadAddressesAndPlainHttpBeyondLoopback) {
  struct Case {
    std::string server;
    std::string want;
  } cases[] = {
      {"", R"(server address "" is not valid)"},
      {"corvella.example", R"(server address "corvella.example" is not valid)"},
      {"https://", R"(server address "https://" is not valid)"},
      {"https:///path", R"(server address "https:///path" is not valid)"},
      {"https://host:port", R"(server address "https://host:port" is not valid)"},
      {"https://bad host", R"(server address "https://bad host" is not valid)"},
      {"ftp://corvella.example", R"(server address "ftp://corvella.example" is not an http(s) address)"},
      {"ws://corvella.example", R"(server address "ws://corvella.example" is not an http(s) address)"},
      {"http://corvella.example",
       R"(refusing to send the device token over plain http to "http://corvella.example": use an https address)"},
      {"http://127.0.0.2:80",
       R"(refusing to send the device token over plain http to "http://127.0.0.2:80": use an https address)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto got = socket_address(c.server, "tok");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.want);
  }
}

TEST(ScrubToken, ReplacesTheTokenPlainAndEscaped) {
  const std::string token = "cvd_a/b+c d";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"dial ws://h/device/websocket?token=cvd_a%2Fb%2Bc+d&vsn=2.0.0: refused",
       "dial ws://h/device/websocket?token=[token]&vsn=2.0.0: refused"},
      {"bad token cvd_a/b+c d here, cvd_a/b+c d again", "bad token [token] here, [token] again"},
      {"nothing secret", "nothing secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_token(c.text, token), c.want);
  EXPECT_EQ(scrub_token("anything", ""), "anything");
}

TEST(Frames, EncodeWritesFiveElements) {
  EXPECT_EQ(encode({"1", "1", "device:d", "phx_join", "{}"}), R"(["1","1","device:d","phx_join",{}])");
  EXPECT_EQ(encode({"", "7", "phoenix", "heartbeat", ""}), R"([null,"7","phoenix","heartbeat",{}])");
  EXPECT_EQ(encode({"1", "", "device:\"q\"", "task_result", R"({"a":[1,2]})"}),
            R"(["1",null,"device:\"q\"","task_result",{"a":[1,2]}])");
}

TEST(Frames, DecodeReadsArraysAndSkipsTheRest) {
  struct Case {
    std::string message;
    bool frame;
    Frame want;
  } cases[] = {
      {R"(["1","2","device:d","task",{"id":"x"}])", true, {"1", "2", "device:d", "task", R"({"id":"x"})"}},
      {R"([null,null,"device:d","task"])", true, {"", "", "device:d", "task", ""}},
      {R"(["1","2","device:d"])", true, {"1", "2", "device:d", "", ""}},
      {R"([1,true,"t","e",[1],"extra",{}])", true, {"", "", "t", "e", "[1]"}},
      {R"( [ "a" , "b" , "t" , "e" , { "k" : "v" } ] )", true, {"a", "b", "t", "e", R"({ "k" : "v" })"}},
      {R"([])", true, {}},
      {R"({"event":"task"})", false, {}},
      {"not json", false, {}},
      {R"(["1","2","t","e",{)", false, {}},
      {R"(["1","2","t","e",{}] trailing)", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = decode(c.message);
    ASSERT_EQ(got.has_value(), c.frame);
    if (!got) continue;
    EXPECT_EQ(got->join_ref, c.want.join_ref);
    EXPECT_EQ(got->ref, c.want.ref);
    EXPECT_EQ(got->topic, c.want.topic);
    EXPECT_EQ(got->event, c.want.event);
    EXPECT_EQ(got->payload, c.want.payload);
  }
}

TEST(Frames, ValidJsonRejectsBrokenValues) {
  for (std::string ok : {"{}", "[1,2]", "\"a\\u00e9\"", "-0.5e+3", "null", " true ", R"({"a":{"b":[null]}})"}) {
    EXPECT_TRUE(valid_json(ok)) << ok;
  }
  for (std::string bad : std::vector<std::string>{"", "{", "[1,]", "01", "\"\\x\"", "nul", "{\"a\"}", "1 2", "\"a\nb\"", std::string(600, '[')}) {
    EXPECT_FALSE(valid_json(bad)) << bad;
  }
}

TEST(Fields, ReadsTypedFieldsAndRefusesWrongTypes) {
  Fields good(R"({"id":"t1","n":12,"on":true,"raw":{"x" : 1},"list":["a",null],"id":"t2","none":null})");
  EXPECT_EQ(good.text("id"), "t2");  // a key given twice: the last counts
  EXPECT_EQ(good.whole("n"), 12);
  EXPECT_TRUE(good.flag("on"));
  EXPECT_EQ(good.raw("raw"), R"({"x" : 1})");
  EXPECT_EQ(good.texts("list"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(good.text("none"), "");
  EXPECT_EQ(good.text("missing"), "");
  EXPECT_EQ(good.raw("missing"), "");
  EXPECT_TRUE(good.ok());

  struct Case {
    std::string payload;
    std::function<void(Fields&)> read;
  } bad[] = {
      {R"({"id":5})", [](Fields& f) { (void)f.text("id"); }},
      {R"({"n":1.5})", [](Fields& f) { (void)f.whole("n"); }},
      {R"({"n":1e3})", [](Fields& f) { (void)f.whole("n"); }},
      {R"({"n":99999999999999999999})", [](Fields& f) { (void)f.whole("n"); }},
      {R"({"on":"yes"})", [](Fields& f) { (void)f.flag("on"); }},
      {R"({"list":"a"})", [](Fields& f) { (void)f.texts("list"); }},
      {R"({"r":[1]})", [](Fields& f) { (void)f.record("r"); }},
      {R"(["not","an","object"])", [](Fields&) {}},
      {R"("text")", [](Fields&) {}},
  };
  for (auto& c : bad) {
    SCOPED_TRACE(c.payload);
    Fields f(c.payload);
    c.read(f);
    EXPECT_FALSE(f.ok());
  }
  Fields null_payload("null");
  EXPECT_TRUE(null_payload.ok());
  EXPECT_EQ(null_payload.text("id"), "");
}

TEST(Backoff, WaitLiesBetweenHalfAndWhole) {
  struct Case {
    std::chrono::nanoseconds b;
    double u;
    std::chrono::nanoseconds want;
  } cases[] = {
      {1s, 0.0, 500ms}, {1s, 1.0, 1s}, {1s, 0.5, 750ms},
      {60s, 0.0, 30s},  {60s, 1.0, 60s}, {3ns, 1.0, 2ns},  // halves are taken downwards
      {2s, -1.0, 1s},   {2s, 7.0, 2s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backoff_wait(c.b, c.u), c.want) << c.b.count() << " " << c.u;
  }
}

}  // namespace
}  // namespace corvella_agent::link::wire
