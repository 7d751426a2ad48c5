#include "desktop/src/chat/chat.h"

#include <gtest/gtest.h>

#include "desktop/src/api/base_url.h"
#include "desktop/src/api/service.h"
#include "testing/double/double.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::chat {
namespace {

using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::MemoryStore;
using corvella_testing::ServiceDouble;
using records::Message;
using namespace std::chrono_literals;

struct Fixture {
  ServiceDouble service;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  session::Session session{api::api_base_of(service.base_url()), client(), store};
  Fixture() { store->token = "tok"; }
  static std::shared_ptr<api::Client> client() {
    api::Client::Options options;
    options.total_limit = 2s;  // the client's 30 s, shortened
    return api::Client::build(options).value();
  }
};

template <class T>
std::string show(const session::Result<T>& r) {
  return r ? records::write(*r) : api::write_command_error(r.error());
}

TEST(ChatAsk, ChecksTheConversationBeforeAnything) {
  auto many = [](size_t n) { return std::vector<Message>(n, Message{"user", "hi"}); };
  std::vector<Message> long61 = many(61);
  long61[3].role = "system";
  struct Row {
    const char* what;
    std::vector<Message> messages;
    std::string want;  // "" when it passes
  };
  const std::vector<Row> rows = {
      {"empty", {}, "invalid"},
      {"one question", {{"user", "hi"}}, ""},
      {"ends with the model", {{"user", "hi"}, {"assistant", "hello"}}, "invalid"},
      {"blank last question", {{"user", "hi"}, {"user", " \n\t\xe3\x80\x80"}}, "invalid"},
      {"blank earlier question", {{"user", "  "}, {"assistant", "?"}, {"user", "hi"}}, ""},
      {"role in capitals", {{"User", "hi"}}, "invalid"},
      {"system role", {{"system", "be nice"}, {"user", "hi"}}, "invalid"},
      {"role test before length", long61, "invalid"},
      {"60 messages", many(60), ""},
      {"61 messages", many(61), "chat_too_long"},
      {"32000 characters", {{"user", std::string(32000, 'x')}}, ""},
      {"32000 two-byte characters", {{"user", [] { std::string s; for (int i = 0; i < 32000; ++i) s += "\xc3\xa9"; return s; }()}}, ""},
      {"32001 characters", {{"assistant", std::string(16000, 'x')}, {"user", std::string(16001, 'y')}}, "chat_too_long"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto refused = check_messages(row.messages);
    EXPECT_EQ(refused ? refused->code : "", row.want);
    if (refused) EXPECT_EQ(refused->status, 0);
  }
}

TEST(ChatAsk, SendsTheConversationAndAnswersTheReply) {
  Fixture f;
  f.service.route("POST", "/api/v1/chat/messages", [](const HttpRequest&) {
    return HttpResponse::json(200, R"({"message":{"role":"assistant","content":"Hello!"},"used_today":4,"daily_limit":20,"id":"x"})");
  });
  auto r = chat_ask(f.session, {{"user", " hi "}, {"assistant", "yes?"}, {"user", "again \"quoted\""}});
  EXPECT_EQ(show(r), R"({"message":{"role":"assistant","content":"Hello!"},"used_today":4,"daily_limit":20})");
  auto seen = f.service.requests_to("/api/v1/chat/messages");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            R"({"messages":[{"content":" hi ","role":"user"},{"content":"yes?","role":"assistant"},{"content":"again \"quoted\"","role":"user"}]})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
}

TEST(ChatAsk, RefusalsAndTheTokenRule) {
  Fixture f;
  f.service.route("POST", "/api/v1/chat/messages", [](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
  EXPECT_EQ(show(chat_ask(f.session, {})), R"({"code":"invalid","retry_ms":null,"status":0})");
  f.store->token.reset();
  EXPECT_EQ(show(chat_ask(f.session, {})), R"({"code":"invalid","retry_ms":null,"status":0})");
  EXPECT_EQ(f.store->gets, 0);  // the checks come before the store
  EXPECT_EQ(show(chat_ask(f.session, {{"user", "hi"}})), R"({"code":"unauthenticated","retry_ms":null,"status":401})");
  f.store->fail_get = true;
  EXPECT_EQ(show(chat_ask(f.session, {{"user", "hi"}})), R"({"code":"credential_store","retry_ms":null,"status":0})");
  EXPECT_TRUE(f.service.requests().empty());
  f.store->fail_get = false;
  f.store->token = "tok";
  EXPECT_EQ(show(chat_ask(f.session, {{"user", "hi"}})), R"({"code":"bad_answer","retry_ms":null,"status":0})");
}

TEST(ChatAsk, HasItsOwnLongerLimit) {
  Fixture f;
  HttpResponse slow = HttpResponse::json(200, R"({"message":["assistant","late"]})");
  slow.delay_before_headers = 3s;  // beyond the client's limit, within the question's
  f.service.route("POST", "/api/v1/chat/messages", [slow](const HttpRequest&) { return slow; });
  f.service.route("GET", "/api/v1/chat", [slow](const HttpRequest&) { return slow; });
  EXPECT_EQ(show(chat_ask(f.session, {{"user", "hi"}}, 10s)),
            R"({"message":{"role":"assistant","content":"late"},"used_today":0,"daily_limit":0})");
  EXPECT_EQ(show(chat_status(f.session)), R"({"code":"network","retry_ms":null,"status":0})");
}

TEST(ChatStatus, AnswersTheStateAsRead) {
  struct Row {
    HttpResponse reply;
    std::string want;
  };
  const std::vector<Row> rows = {
      {HttpResponse::json(200, R"({"enabled":true,"model":"corvella-small","daily_limit":20,"used_today":3})"),
       R"({"enabled":true,"model":"corvella-small","daily_limit":20,"used_today":3})"},
      {HttpResponse::json(200, "{}"), R"({"enabled":false,"model":null,"daily_limit":0,"used_today":0})"},
      {HttpResponse::json(200, R"({"daily_limit":null})"), R"({"code":"bad_answer","retry_ms":null,"status":0})"},
      {HttpResponse::json(403, R"({"error":"chat_closed"})"), R"({"code":"chat_closed","retry_ms":null,"status":403})"},
  };
  for (const auto& row : rows) {
    Fixture f;
    f.service.route("GET", "/api/v1/chat", [&](const HttpRequest&) { return row.reply; });
    EXPECT_EQ(show(chat_status(f.session)), row.want);
  }
}

}  // namespace
}  // namespace corvella_desktop::chat
