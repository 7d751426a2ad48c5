// The account commands through the dispatcher: the page's argument record in, the exact answer or
// error text out.
#include "desktop/src/account/account.h"

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "desktop/src/agent/agent.h"
#include "desktop/src/api/base_url.h"
#include "desktop/src/rules/settings.h"
#include "testing/double/double.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::account {
namespace {

using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using nlohmann::json;

// Runs the "GUI thread" work at once, on whichever thread posts it.
class InlineQueue : public lib::GuiQueue {
 public:
  void post(std::function<void()> fn) override { fn(); }
};

struct Fixture {
  corvella_testing::ServiceDouble service;
  std::shared_ptr<corvella_testing::MemoryStore> store = std::make_shared<corvella_testing::MemoryStore>();
  lib::TaskPool pool;
  InlineQueue gui;
  lib::Dispatcher dispatcher{pool, gui};

  lib::ManagedState state;

  Fixture() {
    auto session = std::make_shared<session::Session>(api::api_base_of(service.base_url()),
                                                      api::Client::build().value(), store);
    register_account_bodies(dispatcher, session);
    register_delete_account_body(dispatcher, session, state);
  }
  // "ok TEXT" or "error TEXT".
  std::string call(std::string_view name, const json& args) {
    std::promise<std::string> done;
    dispatcher.dispatch(name, args, nullptr, [&](lib::Outcome o) {
      done.set_value(o ? "ok " + o->text : "error " + o.error().text);
    });
    return done.get_future().get();
  }
};

TEST(AccountBodies, AnswerWrittenRecordsAndErrors) {
  Fixture f;
  f.service.route("POST", "/api/v1/sessions", [](const HttpRequest&) {
    return HttpResponse::json(200, R"({"account":{"id":"u1"},"session_token":"cv_s_1"})");
  });
  f.service.route("POST", "/api/v1/chat/messages", [](const HttpRequest&) {
    return HttpResponse::json(200, R"({"message":{"role":"assistant","content":"hi"}})");
  });
  const std::string server = f.service.base_url();
  EXPECT_EQ(f.call("sign_in", {{"email", "a@b"}, {"password", "pw"}}),
            R"(ok {"signed_in":true,"account":{"id":"u1","email":null,"display_name":null,"confirmed":false},"server":")" +
                server + R"(","offline":false})");
  EXPECT_EQ(f.call("chat_ask", json::parse(R"({"messages":[["user","hello"]]})")),
            R"(ok {"message":{"role":"assistant","content":"hi"},"used_today":0,"daily_limit":0})");
  EXPECT_EQ(f.call("request_reset", {{"email", "nobody"}}),
            R"(error {"code":"bad_email","retry_ms":null,"status":0})");
  EXPECT_EQ(f.call("wallet_convert", {{"amount", 0}, {"key", "abcdefgh"}}),
            R"(error {"code":"invalid_amount","retry_ms":null,"status":0})");
  // The bridge's own refusal for a missing argument, before the body runs.
  std::string refused = f.call("sign_up", {{"email", "a@b"}, {"password", "0123456789"}});
  EXPECT_TRUE(refused.starts_with("error \"invalid args `displayName` for command `sign_up`")) << refused;
  EXPECT_EQ(f.call("sign_out", json::object()),
            R"(ok {"signed_in":false,"account":null,"server":")" + server + R"(","offline":false})");
  EXPECT_FALSE(f.store->token);
}

TEST(AccountBodies, DeletionAndIdentityCheck) {
  Fixture f;
  f.store->token = "tok";
  f.service.route("GET", "/api/v1/me/identity", [](const HttpRequest&) {
    return HttpResponse::json(200, R"({"identity":{"required":true,"check":{"id":"c-1"}}})");
  });
  f.service.route("DELETE", "/api/v1/me/identity/c-1", [](const HttpRequest&) { return HttpResponse::json(204, ""); });
  f.service.route("GET", "/api/v1/me/deletion",
                  [](const HttpRequest&) { return HttpResponse::json(200, R"({"can_delete":true})"); });
  EXPECT_EQ(f.call("identity_cancel", {{"checkId", "c-1"}}),
            R"(ok {"required":true,"method":null,"verified":false,"check":{"id":"c-1","status":null,"method":null,"reason":null,"submitted_at":null}})");
  EXPECT_EQ(f.call("identity_cancel", {{"checkId", "c_1"}}), R"(error {"code":"invalid","retry_ms":null,"status":0})");
  EXPECT_EQ(f.call("deletion_view", json::object()),
            R"(ok {"can_delete":true,"reasons":[],"detail":null,"forfeits":{"purchased":0,"promotional":0}})");
  std::string refused = f.call("identity_cancel", {{"checkId", 7}});
  EXPECT_TRUE(refused.starts_with("error \"invalid args `checkId` for command `identity_cancel`")) << refused;
  f.store->token.reset();
  EXPECT_EQ(f.call("identity_view", json::object()), R"(error {"code":"unauthenticated","retry_ms":null,"status":401})");
}

TEST(AccountBodies, DeleteAccountCleansUpWithoutAnAgentProgram) {
  namespace fs = std::filesystem;
  fs::path root = fs::path(testing::TempDir()) / "delete-account";
  fs::remove_all(root);
  for (bool settings_there : {true, false}) {
    SCOPED_TRACE(settings_there);
    Fixture f;
    f.store->token = "tok";
    f.service.route("DELETE", "/api/v1/me", [](const HttpRequest&) { return HttpResponse::json(204, ""); });
    EXPECT_EQ(f.call("delete_account", {{"confirm", "delete"}}), "error \"the agent supervisor is not ready\"");
    EXPECT_TRUE(f.service.requests().empty());

    auto client = agent::ControlClient::build().value();
    f.state.manage(std::make_shared<agent::Agent>(root / "no-such-agent", root / "config/corvella",
                                                  agent::EnvironmentPairs{}, client));
    auto settings = std::make_shared<rules::SettingsFile>(rules::SettingsFile{root / "data/app/settings.json"});
    f.state.manage(settings);
    fs::remove_all(root);
    if (settings_there) {
      rules::Settings before;
      before.drune = records::Drune{"d-1", "Home"};
      before.rules.only_idle = true;
      ASSERT_TRUE(rules::save_settings(settings->path, before));
    }
    EXPECT_EQ(f.call("delete_account", {{"confirm", "delete"}}),
              R"(ok {"signed_in":false,"account":null,"server":")" + f.service.base_url() + R"(","offline":false})");
    rules::Settings after = rules::load_settings(settings->path);
    rules::Settings want;
    want.rules.only_idle = settings_there;
    EXPECT_EQ(rules::settings_text(after), rules::settings_text(want));
    EXPECT_TRUE(fs::exists(settings->path));
    EXPECT_FALSE(f.store->token);
  }
}

}  // namespace
}  // namespace corvella_desktop::account
