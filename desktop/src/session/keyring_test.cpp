// The token in a real Secret Service (gnome-keyring on a private session bus started here), and the
// sign-in's whole road through it.
#include "desktop/src/session/keyring.h"

#include <gtest/gtest.h>

#include "desktop/src/api/base_url.h"
#include "desktop/src/chat/chat.h"
#include "desktop/src/session/account.h"
#include "testing/double/double.h"
#include "testing/keyring/private_bus.h"

namespace corvella_desktop::session {
namespace {

using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::PrivateBus;
using corvella_testing::ServiceDouble;

class Keyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new PrivateBus(true); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    if (!bus_->trouble().empty()) GTEST_SKIP() << bus_->trouble();
    ASSERT_TRUE(KeyringStore().remove());
  }
  static PrivateBus* bus_;
};
PrivateBus* Keyring::bus_ = nullptr;

TEST_F(Keyring, StoresReplacesAndRemovesOneEntry) {
  KeyringStore store;
  EXPECT_EQ(store.get().value(), std::nullopt);
  ASSERT_TRUE(store.set("cv_s_first"));
  ASSERT_TRUE(store.set("cv_s_second \xc3\xa9"));
  // A store made later (the next start of the program) finds the token without a sign-in.
  EXPECT_EQ(KeyringStore().get().value(), "cv_s_second \xc3\xa9");
  // Entries of another application are not ours.
  KeyringStore other("org.example.other");
  ASSERT_TRUE(other.set("theirs"));
  EXPECT_EQ(store.get().value(), "cv_s_second \xc3\xa9");
  ASSERT_TRUE(store.remove());
  EXPECT_EQ(store.get().value(), std::nullopt);
  EXPECT_TRUE(store.remove());  // already gone: still success
  EXPECT_EQ(other.get().value(), "theirs");
}

TEST_F(Keyring, SignInSessionViewRefusalSignsOut) {
  ServiceDouble service;
  auto client = api::Client::build().value();
  auto store = std::make_shared<KeyringStore>();
  Session session(api::api_base_of(service.base_url()), client, store);
  const std::string account = R"({"id":"u1","email":null,"display_name":"Ann","confirmed":false})";
  service.route("POST", "/api/v1/sessions", [&](const HttpRequest&) {
    return HttpResponse::json(200, R"({"account":)" + account + R"(,"session_token":"cv_s_secret_1"})");
  });
  bool refuse = false;
  service.route("GET", "/api/v1/me", [&](const HttpRequest& r) {
    if (refuse || r.header("authorization") != "Bearer cv_s_secret_1")
      return HttpResponse::json(401, R"({"error":"unauthenticated"})");
    return HttpResponse::json(200, R"({"account":)" + account + "}");
  });
  service.route("GET", "/api/v1/chat", [](const HttpRequest&) { return HttpResponse::json(200, "{}"); });

  auto in = sign_in(session, "ann@example.org", "0123456789");
  ASSERT_TRUE(in);
  EXPECT_EQ(store->get().value(), "cv_s_secret_1");
  auto view = session_view(session);
  ASSERT_TRUE(view);
  EXPECT_EQ(records::write(*view), R"({"signed_in":true,"account":)" + account + R"(,"server":")" +
                                       service.base_url() + R"(","offline":false})");

  refuse = true;
  view = session_view(session);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->signed_in);
  EXPECT_EQ(store->get().value(), std::nullopt);  // the keyring entry is gone
  auto chat = chat::chat_status(session);
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error(), (CommandError{"unauthenticated", 401, std::nullopt}));
  EXPECT_TRUE(service.requests_to("/api/v1/chat").empty());
}

}  // namespace
}  // namespace corvella_desktop::session
