#include "desktop/src/models/ask.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "desktop/src/api/base_url.h"
#include "desktop/src/api/service.h"
#include "testing/double/double.h"
#include "testing/double/event_feed.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::models {
namespace {

using corvella_testing::EventFeed;
using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::MemoryStore;
using corvella_testing::ServiceDouble;
using records::Guest;
using records::Message;
using namespace std::chrono_literals;

const std::string own_path = "/api/v1/drunes/d-1/chat/completions";
const std::string public_path = "/api/v1/public_drunes/p-9/chat/completions";

// The pieces the page received, in order.
struct Page {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> pieces;
  PieceSink sink() {
    return [this](const std::string& piece) {
      std::lock_guard lock(mu);
      pieces.push_back(piece);
      cv.notify_all();
      return true;
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return pieces.size() >= n; });
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu);
    return pieces;
  }
};

struct Fixture {
  ServiceDouble service;
  EventFeed feed;  // after the service: it ends its bodies before the service stops
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  session::Session session{api::api_base_of(service.base_url()), api::Client::build().value(), store};
  std::optional<records::Drune> saved = records::Drune{"d-1", "Home"};
  Asking asking;
  Page page;
  std::vector<Message> conversation{{"user", "Hi"}, {"assistant", "Hello"}, {"user", "Tell me \"more\""}};

  Fixture() { store->token = "tok"; }

  Result<std::string> run(std::optional<Guest> guest = std::nullopt, std::string model = "llama-3:8b",
                          std::chrono::milliseconds limit = api::completion_limit) {
    SavedDrune saved_drune = [this]() -> Result<records::Drune> {
      if (!saved) return std::unexpected(records::command_error("no_drune"));
      return *saved;
    };
    return ask(session, saved_drune, model, conversation, guest, asking, page.sink(), limit);
  }
  std::future<Result<std::string>> start(std::optional<Guest> guest = std::nullopt,
                                         std::chrono::milliseconds limit = api::completion_limit) {
    return std::async(std::launch::async, [this, guest, limit] { return run(guest, "llama-3:8b", limit); });
  }
};

std::string code_of(const Result<std::string>& r) { return r ? *r : r.error().code; }

TEST(Ask, SendsTheQuestionAndStreamsTheAnswerInOrder) {
  Fixture f;
  f.service.route("POST", own_path, f.feed.handler());
  auto answer = f.start();
  f.feed.send(EventFeed::piece("Hel"));
  // The first piece reaches the page while the answer is still running.
  ASSERT_TRUE(f.page.wait_for(1));
  EXPECT_EQ(f.page.got(), std::vector<std::string>{"Hel"});
  f.feed.send(": keep-alive\n\nevent: message\n" + EventFeed::piece("lo") + EventFeed::piece(" world"));
  f.feed.send(EventFeed::done());
  EXPECT_EQ(code_of(answer.get()), "done");
  EXPECT_EQ(f.page.got(), (std::vector<std::string>{"Hel", "lo", " world"}));

  auto seen = f.service.requests_to(own_path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            R"({"messages":[{"content":"Hi","role":"user"},{"content":"Hello","role":"assistant"},)"
            R"({"content":"Tell me \"more\"","role":"user"}],"model":"llama-3:8b","stream":true})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("accept"), "application/json, text/event-stream");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

TEST(Ask, AsksAPublicDruneAsAGuest) {
  struct Row {
    uint64_t accept_price;
    std::string price_key;
  };
  for (const auto& row : std::vector<Row>{{0, ""}, {5, R"("accept_price":5,)"}}) {
    SCOPED_TRACE(row.accept_price);
    Fixture f;
    f.saved.reset();  // a guest needs no remembered drune
    f.conversation = {{"user", "a"}, {"assistant", "b"}};  // a last turn of the model's is sent as it is
    f.service.route("POST", public_path, [](const HttpRequest&) {
      return HttpResponse{200, {}, EventFeed::piece("ok") + EventFeed::done(), "text/event-stream"};
    });
    EXPECT_EQ(code_of(f.run(Guest{"p-9", row.accept_price})), "done");
    auto seen = f.service.requests_to(public_path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "{" + row.price_key +
                                R"("messages":[{"content":"a","role":"user"},{"content":"b","role":"assistant"}],)"
                                R"("model":"llama-3:8b","stream":true})");
    EXPECT_EQ(f.page.got(), std::vector<std::string>{"ok"});
  }
}

TEST(Ask, RefusesBeforeSending) {
  struct Row {
    const char* what;
    std::function<void(Fixture&)> setup;
    std::optional<Guest> guest;
    std::string model;
    std::string code;
    uint16_t status;
  };
  const std::vector<Row> rows = {
      {"no token, and no drune either", [](Fixture& f) { f.store->token.reset(); f.saved.reset(); }, std::nullopt,
       "..", "unauthenticated", 401},
      {"keyring failure", [](Fixture& f) { f.store->fail_get = true; }, std::nullopt, "m", "credential_store", 0},
      {"no remembered drune, before the model's check", [](Fixture& f) { f.saved.reset(); }, std::nullopt, "..",
       "no_drune", 0},
      {"model ..", [](Fixture&) {}, std::nullopt, "..", "invalid", 0},
      {"model with a slash", [](Fixture&) {}, std::nullopt, "a/b", "invalid", 0},
      {"model of 101 bytes", [](Fixture&) {}, std::nullopt, std::string(101, 'm'), "invalid", 0},
      {"remembered drune id with a slash", [](Fixture& f) { f.saved->id = "d/1"; }, std::nullopt, "m", "invalid", 0},
      {"guest drune id with an underscore", [](Fixture&) {}, Guest{"p_9", 0}, "m", "invalid", 0},
      {"empty guest drune id", [](Fixture&) {}, Guest{"", 0}, "m", "invalid", 0},
      {"no messages", [](Fixture& f) { f.conversation.clear(); }, std::nullopt, "m", "invalid", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    row.setup(f);
    auto r = f.run(row.guest, row.model);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, row.code);
    EXPECT_EQ(r.error().status, row.status);
    EXPECT_TRUE(f.service.requests().empty());
  }
}

TEST(Ask, StopEndsTheQuestionAndKeepsWhatArrived) {
  {
    SCOPED_TRACE("before the head");
    Fixture f;
    f.feed.hold_head();
    f.service.route("POST", own_path, f.feed.handler());
    auto answer = f.start();
    ASSERT_TRUE(f.feed.wait_request());
    f.asking.wake_all();
    EXPECT_EQ(code_of(answer.get()), "stopped");
    EXPECT_TRUE(f.page.got().empty());
  }
  {
    SCOPED_TRACE("while pieces arrive");
    Fixture f;
    f.service.route("POST", own_path, f.feed.handler());
    auto answer = f.start();
    f.feed.send(EventFeed::piece("one"));
    f.feed.send(EventFeed::piece("two"));
    ASSERT_TRUE(f.page.wait_for(2));
    f.asking.wake_all();  // the service keeps the stream open and never ends it
    EXPECT_EQ(code_of(answer.get()), "stopped");
    EXPECT_EQ(f.page.got(), (std::vector<std::string>{"one", "two"}));
  }
  {
    SCOPED_TRACE("a stop before the question is not remembered");
    Fixture f;
    f.asking.wake_all();
    f.service.route("POST", own_path, [](const HttpRequest&) {
      return HttpResponse{200, {}, EventFeed::piece("late") + EventFeed::done(), "text/event-stream"};
    });
    EXPECT_EQ(code_of(f.run()), "done");
    EXPECT_EQ(f.page.got(), std::vector<std::string>{"late"});
  }
}

TEST(Ask, OneStopEndsEveryRunningQuestion) {
  Fixture f;
  EventFeed second;
  f.service.route("POST", own_path, f.feed.handler());
  f.service.route("POST", public_path, second.handler());
  auto own = f.start();
  auto guest = f.start(Guest{"p-9", 0});
  ASSERT_TRUE(f.feed.wait_request());
  ASSERT_TRUE(second.wait_request());
  f.feed.send(EventFeed::piece("a"));
  second.send(EventFeed::piece("b"));
  ASSERT_TRUE(f.page.wait_for(2));
  f.asking.wake_all();
  EXPECT_EQ(code_of(own.get()), "stopped");
  EXPECT_EQ(code_of(guest.get()), "stopped");
}

TEST(Ask, FailuresOfTheServiceAndTheStream) {
  {
    SCOPED_TRACE("refused with the service's word");
    Fixture f;
    f.service.route("POST", public_path, [](const HttpRequest&) {
      return HttpResponse::json(402, R"({"error":"price_not_accepted","retry_ms":1500})");
    });
    auto r = f.run(Guest{"p-9", 3});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (records::CommandError{"price_not_accepted", 402, 1500}));
  }
  {
    SCOPED_TRACE("refused without a word");
    Fixture f;
    f.service.route("POST", own_path, [](const HttpRequest&) { return HttpResponse::text(503, "busy"); });
    auto r = f.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (records::CommandError{"bad_answer", 503, std::nullopt}));
  }
  {
    SCOPED_TRACE("the stream ends without its end mark");
    Fixture f;
    f.service.route("POST", own_path, f.feed.handler());
    auto answer = f.start();
    f.feed.send(EventFeed::piece("half"));
    f.feed.finish();
    auto r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), records::command_error("broken_off"));
    EXPECT_EQ(f.page.got(), std::vector<std::string>{"half"});
  }
  {
    SCOPED_TRACE("an error event after three pieces in one chunk");
    Fixture f;
    f.service.route("POST", own_path, f.feed.handler());
    auto answer = f.start();
    f.feed.send(EventFeed::piece("1") + EventFeed::piece("2") + EventFeed::piece("3") +
                EventFeed::error("model crashed") + EventFeed::piece("4"));
    auto r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "broken_off");
    EXPECT_EQ(f.page.got(), (std::vector<std::string>{"1", "2", "3"}));
  }
  {
    SCOPED_TRACE("no service");
    Fixture f;
    session::Session nowhere{"http://127.0.0.1:1/api/v1", api::Client::build().value(), f.store};
    auto r = ask(nowhere, [&] { return Result<records::Drune>(*f.saved); }, "m", f.conversation, std::nullopt,
                 f.asking, f.page.sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), records::command_error("network"));
  }
}

// The question's own time limit covers the whole exchange: before the head it is a network
// failure, while the answer streams it breaks the answer off. (660 s in the program.)
TEST(Ask, TimeLimitOfTheWholeQuestion) {
  {
    SCOPED_TRACE("before the head");
    Fixture f;
    f.feed.hold_head();
    f.service.route("POST", own_path, f.feed.handler());
    auto r = f.start(std::nullopt, 300ms).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), records::command_error("network"));
  }
  {
    SCOPED_TRACE("while streaming");
    Fixture f;
    f.service.route("POST", own_path, f.feed.handler());
    auto answer = f.start(std::nullopt, 3s);
    f.feed.send(EventFeed::piece("slow"));
    auto r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), records::command_error("broken_off"));
    EXPECT_EQ(f.page.got(), std::vector<std::string>{"slow"});
  }
}

}  // namespace
}  // namespace corvella_desktop::models
