#include "desktop/src/lib/dispatcher.h"
#include "desktop/src/lib/text.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "desktop/src/lib/panic.h"
#include "desktop/src/lib/state.h"
#include "desktop/src/lib/test_queue.h"

namespace corvella_desktop::lib {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Records the order of everything the page would see.
class Recorder : public ChannelSink {
 public:
  void message(uint64_t channel, uint64_t index, const std::string& text) override {
    events.push_back(cat(channel, "#", index, "=", text));
  }
  void end(uint64_t channel, uint64_t count) override { events.push_back(cat(channel, ":end ", count)); }
  std::vector<std::string> events;
};

struct Fixture : ::testing::Test {
  TaskPool pool;
  TestQueue gui;
  Dispatcher dispatcher{pool, gui};
  Recorder page;

  // Calls and waits for the answer, running the GUI queue meanwhile.
  Outcome call(std::string_view name, const json& args = json::object()) {
    std::optional<Outcome> got;
    dispatcher.dispatch(name, args, &page, [&](Outcome o) {
      page.events.push_back("answer");
      got = std::move(o);
    });
    gui.run_until([&] { return got.has_value(); });
    if (!got) return std::unexpected(JsonText(json("no answer")));
    return *got;
  }
};

TEST_F(Fixture, RefusalsComeAtOnceAsPlainTextsAndRunNoBody) {
  int runs = 0;
  ASSERT_TRUE(dispatcher.register_body("set_paused", [&](Call&) -> Outcome { ++runs; return json(nullptr); }));
  struct Case {
    std::string_view name;
    json args;
    std::string want;
  };
  const Case cases[] = {
      {"Set_paused", {{"paused", true}}, "Command Set_paused not found"},
      {"set_paused ", {{"paused", true}}, "Command set_paused  not found"},
      {"set_pause", {{"paused", true}}, "Command set_pause not found"},
      {"", json::object(), "Command  not found"},
      {"set_paused", json::object(), "invalid args `paused` for command `set_paused`: missing value"},
      {"set_paused", {{"paused", "yes"}},
       "invalid args `paused` for command `set_paused`: invalid type: string \"yes\", expected a boolean"},
      {"sign_out", json::object(), "Command sign_out is not available yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Outcome> got;
    dispatcher.dispatch(c.name, c.args, &page, [&](Outcome o) { got = std::move(o); });
    ASSERT_TRUE(got.has_value()) << "a refusal must be answered before dispatch returns";
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error(), json(c.want));
  }
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(dispatcher.register_body("plugin:updater|check", [](Call&) -> Outcome { return json(1); }));
}

TEST_F(Fixture, InlineCommandsRunOnTheCallingThreadBeforeDispatchReturns) {
  std::thread::id ran_on;
  dispatcher.register_body("set_start_at_login", [&](Call& c) -> Outcome {
    ran_on = std::this_thread::get_id();
    if (c.boolean("on")) return json(true);
    return std::unexpected(json("could not remove the entry"));
  });
  std::optional<Outcome> got;
  dispatcher.dispatch("set_start_at_login", {{"on", true}}, &page, [&](Outcome o) { got = std::move(o); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), json(true));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  got.reset();
  dispatcher.dispatch("set_start_at_login", {{"on", false}}, &page, [&](Outcome o) { got = std::move(o); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), json("could not remove the entry"));
}

TEST_F(Fixture, TaskCommandsAnswerOnTheGuiThreadWithTheBodysValueOrError) {
  std::thread::id body_thread;
  dispatcher.register_body("session_view", [&](Call&) -> Outcome {
    body_thread = std::this_thread::get_id();
    return json{{"signed_in", false}};
  });
  dispatcher.register_body("sign_out", [](Call&) -> Outcome {
    return std::unexpected(json{{"code", "network"}, {"retry_ms", nullptr}, {"status", 0}});
  });
  dispatcher.register_body("specs", [](Call&) -> Outcome { throw std::runtime_error("boom"); });

  EXPECT_EQ(call("session_view").value(), (json{{"signed_in", false}}));
  EXPECT_NE(body_thread, std::this_thread::get_id());
  EXPECT_EQ(call("sign_out").error(), (json{{"code", "network"}, {"retry_ms", nullptr}, {"status", 0}}));
  std::vector<std::string> panics;
  set_panic_hook([&](const Panic& p) { panics.push_back(p.message.value_or("no message")); });
  EXPECT_EQ(call("specs").error(), json("command specs failed: boom"));
  set_panic_hook(nullptr);
  EXPECT_EQ(panics, std::vector<std::string>{"boom"}) << "a failed body is a panic for the crash reporter";
}

TEST_F(Fixture, AnswersKeepTheKeyOrderTheirWritersChose) {
  dispatcher.register_body("sign_out", [](Call&) -> Outcome {
    return std::unexpected(JsonText::raw(R"({"code":"network","retry_ms":null,"status":0})"));
  });
  dispatcher.register_body("wallet_view", [](Call&) -> Outcome {
    nlohmann::ordered_json v;
    v["zeta"] = 1;
    v["alpha"] = 2;
    return v;
  });
  EXPECT_EQ(call("sign_out").error().text, R"({"code":"network","retry_ms":null,"status":0})");
  EXPECT_EQ(call("wallet_view").value().text, R"({"zeta":1,"alpha":2})");
}

TEST_F(Fixture, ChannelMessagesComeInOrderThenTheEndMarkerThenTheAnswer) {
  constexpr int pieces = 500;
  dispatcher.register_body("ask", [](Call& c) -> Outcome {
    for (int i = 0; i < pieces; ++i) c.channel("pieces").send(cat("p", i));
    return json("done");
  });
  auto got = call("ask", {{"model", "m"}, {"messages", json::array()}, {"guest", nullptr}, {"pieces", {{"__corvellaChannel", 9}}}});
  EXPECT_EQ(got.value(), json("done"));
  ASSERT_EQ(page.events.size(), pieces + 2u);
  for (int i = 0; i < pieces; ++i) EXPECT_EQ(page.events[i], cat("9#", i, "=\"p", i, "\""));
  EXPECT_EQ(page.events[pieces], cat("9:end ", pieces));
  EXPECT_EQ(page.events[pieces + 1], "answer");
}

TEST_F(Fixture, AChannelClosedByItsBodySendsNothingMore) {
  dispatcher.register_body("update_install", [](Call& c) -> Outcome {
    EXPECT_TRUE(c.channel("progress").send(json::array({1, nullptr})));
    c.channel("progress").close();
    EXPECT_FALSE(c.channel("progress").send(json::array({2, nullptr})));
    return std::unexpected(json{{"code", "update_failed"}, {"retry_ms", nullptr}, {"status", 0}});
  });
  auto got = call("update_install", {{"progress", {{"__corvellaChannel", 4}}}});
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(page.events, (std::vector<std::string>{"4#0=[1,null]", "4:end 1", "answer"}));
}

TEST_F(Fixture, CallsOfOneCommandRunAtTheSameTimeEvenWhenBodiesBlock) {
  // Every body waits until all of them have started: with a queue in front of a fixed set of
  // threads this would never finish.
  constexpr int calls = 24;
  std::latch all_started(calls);
  dispatcher.register_body("computer", [&](Call&) -> Outcome {
    all_started.count_down();
    all_started.wait();
    return json("ok");
  });
  int answered = 0;
  for (int i = 0; i < calls; ++i)
    dispatcher.dispatch("computer", json::object(), &page, [&](Outcome o) {
      EXPECT_EQ(o.value(), json("ok"));
      ++answered;
    });
  gui.run_until([&] { return answered == calls; });
  EXPECT_EQ(answered, calls);
}

TEST(AskingTest, WakeAllStopsOnlyTicketsTakenBefore) {
  Asking asking;
  auto before = asking.ticket();
  EXPECT_FALSE(asking.stopped(before));
  asking.wake_all();
  auto after = asking.ticket();
  EXPECT_TRUE(asking.stopped(before));
  EXPECT_FALSE(asking.stopped(after));
  EXPECT_TRUE(asking.wait_for(before, 0ms));
  EXPECT_FALSE(asking.wait_for(after, 0ms));
  std::thread waker([&] { asking.wake_all(); });
  EXPECT_TRUE(asking.wait_for(after, 20s));
  waker.join();
}

TEST(ManagedStateTest, KeepsOneValuePerType) {
  ManagedState state;
  EXPECT_EQ(state.get<Leaving>(), nullptr);
  auto leaving = std::make_shared<Leaving>();
  EXPECT_TRUE(state.manage(leaving));
  EXPECT_FALSE(state.manage(std::make_shared<Leaving>()));
  EXPECT_EQ(state.get<Leaving>(), leaving);
  EXPECT_EQ(state.get<Asking>(), nullptr);
}

}  // namespace
}  // namespace corvella_desktop::lib
