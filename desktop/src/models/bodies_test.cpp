// The model commands as the page calls them: through the dispatcher, with a channel for the pieces.
#include "desktop/src/models/bodies.h"

#include <gtest/gtest.h>


#include "desktop/src/api/base_url.h"
#include "desktop/src/lib/commands.h"
#include "desktop/src/lib/task_pool.h"
#include "desktop/src/lib/test_queue.h"
#include "testing/double/double.h"
#include "testing/double/event_feed.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::models {
namespace {

using corvella_testing::EventFeed;
using corvella_testing::MemoryStore;
using corvella_testing::ServiceDouble;
using nlohmann::json;
using namespace std::chrono_literals;

using lib::TestQueue;

// Everything the page sees, in order.
class Page : public lib::ChannelSink {
 public:
  void message(uint64_t channel, uint64_t index, const std::string& text) override {
    events.push_back(std::to_string(channel) + "#" + std::to_string(index) + "=" + text);
  }
  void end(uint64_t channel, uint64_t count) override {
    events.push_back(std::to_string(channel) + ":end " + std::to_string(count));
  }
  std::vector<std::string> events;
};

struct Fixture {
  ServiceDouble service;
  EventFeed feed;
  lib::TaskPool pool;
  TestQueue gui;
  lib::Dispatcher dispatcher{pool, gui};
  Page page;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<Asking> asking = std::make_shared<Asking>();

  Fixture() {
    store->token = "tok";
    auto session = std::make_shared<session::Session>(api::api_base_of(service.base_url()),
                                                      api::Client::build().value(), store);
    SavedDrune saved = [] { return Result<records::Drune>(records::Drune{"d-1", "Home"}); };
    AgentStatus silent = [] { return std::optional<records::Status>(); };
    register_model_bodies(dispatcher, session, asking, saved, silent);
  }

  lib::Outcome call(std::string_view name, const json& args) {
    std::optional<lib::Outcome> got;
    dispatcher.dispatch(name, args, &page, [&](lib::Outcome o) {
      page.events.push_back("answer");
      got = std::move(o);
    });
    gui.run_until([&] { return got.has_value(); });
    if (!got) return std::unexpected(lib::JsonText(json("no answer")));
    return *got;
  }
};

const json question = {{"model", "m"},
                       {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})},
                       {"guest", nullptr},
                       {"pieces", {{lib::channel_key, 7}}}};

TEST(AskCommand, PiecesReachThePageInOrderBeforeTheAnswer) {
  Fixture f;
  f.service.route("POST", "/api/v1/drunes/d-1/chat/completions", f.feed.handler());
  f.feed.send(EventFeed::piece("a") + EventFeed::piece("b\"c"));
  f.feed.send(EventFeed::piece("d") + EventFeed::done());
  auto r = f.call("ask", question);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, R"("done")");
  EXPECT_EQ(f.page.events, (std::vector<std::string>{R"(7#0="a")", R"(7#1="b\"c")", R"(7#2="d")", "7:end 3", "answer"}));
}

TEST(AskCommand, AGuestWithoutItsPriceIsRefusedBeforeAnythingRuns) {
  Fixture f;
  json args = question;
  args["guest"] = {{"drune_id", "p-1"}};
  auto r = f.call("ask", args);
  ASSERT_FALSE(r);
  EXPECT_TRUE(f.service.requests().empty());
}

TEST(ModelsCommand, AnswersTheErrorRecord) {
  Fixture f;
  f.store->token.reset();
  auto r = f.call("models", json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, R"({"code":"unauthenticated","retry_ms":null,"status":401})");
}

}  // namespace
}  // namespace corvella_desktop::models
