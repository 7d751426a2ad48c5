#include "desktop/src/lib/page_push.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

namespace corvella_desktop::lib {
namespace {

// A page stand-in: a JavaScript context with the bridge's two hooks, which record every call in
// the order the page sees them. Scripts handed to it wait until the test lets the page run them.
struct ChannelPush : ::testing::Test {
  struct Out {
    std::string script;
    std::function<void()> done;
  };
  JSCContext* js = jsc_context_new();
  std::vector<Out> out;
  size_t ran = 0;
  PagePush push{[this](const std::string& script, std::function<void()> done) {
    out.push_back({script, std::move(done)});
  }};

  ChannelPush() {
    eval(R"(var window = globalThis; var got = []; var thrown = [];
            var setTimeout = (f) => { try { f(); } catch (e) { thrown.push(String(e)); } };
            window.__corvella = {
              deliver(id, index, message) {
                if (message === 'throw') throw 'thrown by ' + id + '#' + index;
                got.push(id + '#' + index + '=' + JSON.stringify(message));
              },
              end(id, count) { got.push(id + ':end ' + count); },
            };)");
  }
  ~ChannelPush() override { g_object_unref(js); }

  std::string eval(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(js, code.c_str(), static_cast<gssize>(code.size()));
    if (JSCException* e = jsc_context_get_exception(js)) {
      ADD_FAILURE() << jsc_exception_get_message(e) << " in " << code;
      jsc_context_clear_exception(js);
    }
    char* text = jsc_value_to_string(value);
    std::string result = text;
    g_free(text);
    g_object_unref(value);
    return result;
  }
  // The page runs every script handed to it so far, in order, and says so for each.
  void page_runs() {
    while (ran < out.size()) {
      Out& next = out[ran++];
      eval(next.script);
      auto done = std::move(next.done);
      done();
    }
  }
  std::string got() { return eval("got.join(' ')"); }
};

TEST_F(ChannelPush, MessagesPushedWhileThePageIsBusyGoOutTogetherInOrder) {
  push.message(1, 0, "\"first\"");
  ASSERT_EQ(out.size(), 1u);  // the first goes out at once
  std::string expected = "1#0=\"first\"";
  for (uint64_t i = 1; i < 200; ++i) {
    push.message(1, i, "\"a" + std::to_string(i) + "\"");
    push.message(2, i - 1, "[" + std::to_string(i) + ",null]");
    expected += " 1#" + std::to_string(i) + "=\"a" + std::to_string(i) + "\" 2#" + std::to_string(i - 1) + "=[" +
                std::to_string(i) + ",null]";
  }
  push.end(2, 199);
  push.end(1, 200);
  expected += " 2:end 199 1:end 200";
  EXPECT_EQ(out.size(), 1u) << "nothing more goes out while the page runs the first script";
  page_runs();
  EXPECT_EQ(out.size(), 2u) << "everything that waited goes out in one script";
  EXPECT_EQ(got(), expected);
  page_runs();
  EXPECT_EQ(out.size(), 2u) << "no empty script follows";
}

TEST_F(ChannelPush, FlushSendsWhatWaitsAtOnceAndEachMessageOnce) {
  push.message(1, 0, "1");
  push.message(1, 1, "2");
  push.flush();  // as before a command's answer
  ASSERT_EQ(out.size(), 2u);
  push.flush();
  EXPECT_EQ(out.size(), 2u);
  push.message(1, 2, "3");
  page_runs();
  page_runs();
  EXPECT_EQ(got(), "1#0=1 1#1=2 1#2=3");
  EXPECT_EQ(out.size(), 3u);
}

TEST_F(ChannelPush, AHookThatThrowsLeavesTheLaterMessagesToRun) {
  push.message(1, 0, "\"x\"");
  push.message(1, 1, "\"throw\"");
  push.message(3, 0, "\"throw\"");
  push.end(1, 2);
  page_runs();
  page_runs();
  EXPECT_EQ(got(), "1#0=\"x\" 1:end 2");
  EXPECT_EQ(eval("thrown.join(' ')"), "thrown by 1#1 thrown by 3#0");
}

TEST_F(ChannelPush, AfterThePageWentAwayPushesGoOutAgainAndALateAnswerChangesNothing) {
  push.message(1, 0, "0");
  push.message(1, 1, "1");  // waits behind a script the lost page never runs
  push.reset();
  ASSERT_EQ(out.size(), 2u) << "what waited goes to the new page";
  push.message(1, 2, "2");
  EXPECT_EQ(out.size(), 2u);
  out[0].done();  // the lost page's late answer
  EXPECT_EQ(out.size(), 2u);
  ran = 1;
  page_runs();
  EXPECT_EQ(out.size(), 3u);
  page_runs();
  EXPECT_EQ(got(), "1#1=1 1#2=2");
}

TEST_F(ChannelPush, APageWithoutTheHooksIgnoresTheScript) {
  eval("delete window.__corvella");
  push.message(1, 0, "0");
  page_runs();
  EXPECT_EQ(got(), "");
}

}  // namespace
}  // namespace corvella_desktop::lib
