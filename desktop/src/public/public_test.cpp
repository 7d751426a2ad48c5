#include "desktop/src/public/public.h"

#include <gtest/gtest.h>

#include "desktop/src/api/base_url.h"
#include "desktop/src/api/public_drunes.h"
#include "testing/double/double.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::public_drunes {
namespace {

using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::MemoryStore;
using corvella_testing::ServiceDouble;

struct Fixture {
  ServiceDouble service;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  session::Session session{api::api_base_of(service.base_url()), api::Client::build().value(), store};
  Fixture() { store->token = "tok"; }
};

template <class T>
std::string show(const Result<T>& r) {
  return r ? records::write(*r) : api::write_command_error(r.error());
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PublicDrunes, SendsTheSearchTextAsAFormQuery) {
  struct Row {
    const char* what;
    std::string q;
    std::string query;  // as sent, undecoded
  };
  const std::vector<Row> rows = {
      {"trimmed", "  abc  ", "q=abc"},
      {"empty", "", "q="},
      {"only white space", " \t\n\xe3\x80\x80", "q="},
      {"trimmed first, then cut to 80", "     " + std::string(85, 'a'), "q=" + std::string(80, 'a')},
      {"80 characters of two bytes", repeat("\xc3\xa9", 90), "q=" + repeat("%C3%A9", 80)},
      {"reserved characters", "a b&=/+", "q=a+b%26%3D%2F%2B"},
      {"kept as they are", "Az09*-._~", "q=Az09*-._%7E"},
      {"the 80th character a space ends the text", std::string(79, 'x') + " tail", "q=" + std::string(79, 'x') + "+"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.service.route("GET", "/api/v1/public_drunes", [](const HttpRequest&) {
      return HttpResponse::json(200, R"({"drunes":[]})");
    });
    EXPECT_EQ(show(public_drunes(f.session, row.q)), "[]");
    auto seen = f.service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query, row.query);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  }
}

TEST(PublicDrunes, AnswersTheListAsRead) {
  Fixture f;
  f.service.route("GET", "/api/v1/public_drunes", [](const HttpRequest&) {
    return HttpResponse::json(200,
                              R"({"total":2,"drunes":[{"name":"Zeta","id":"z-1","paid":true,"chat_price":1500,"owner":"x"},)"
                              R"(["a-1","Alpha","Open to all",false,3,1,true,0]]})");
  });
  EXPECT_EQ(show(public_drunes(f.session, "a")),
            R"([{"id":"z-1","name":"Zeta","description":null,"paid":true,"computers":null,"phones":null,"open_chat":null,"chat_price":1500},)"
            R"({"id":"a-1","name":"Alpha","description":"Open to all","paid":false,"computers":3,"phones":1,"open_chat":true,"chat_price":0}])");
}

TEST(PublicChat, AnswersModelsAndAllowance) {
  struct Row {
    const char* what;
    std::string body;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"full", R"({"models":[{"name":"b"},{"name":"a","size":1}],"allowance":{"daily_limit":20,"used_today":3,"price":250}})",
       R"({"models":[{"name":"b"},{"name":"a"}],"allowance":{"daily_limit":20,"used_today":3,"price":250}})"},
      {"no allowance", R"({"models":[]})", R"({"models":[],"allowance":{"daily_limit":null,"used_today":0,"price":0}})"},
      {"no models", R"({"allowance":{}})", R"({"code":"bad_answer","retry_ms":null,"status":0})"},
      {"empty body", "", R"({"code":"bad_answer","retry_ms":null,"status":0})"},
      {"the key twice", R"({"models":[],"models":[]})", R"({"code":"bad_answer","retry_ms":null,"status":0})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.service.route("GET", "/api/v1/public_drunes/p-1/models", [&](const HttpRequest&) { return HttpResponse::json(200, row.body); });
    EXPECT_EQ(show(public_chat(f.session, "p-1")), row.want);
  }
}

TEST(PublicDirectory, Failures) {
  struct Row {
    const char* what;
    std::function<void(Fixture&)> setup;
    std::function<std::string(Fixture&)> call;
    std::string want;
    bool sent;
  };
  auto chat = [](std::string id) { return [id](Fixture& f) { return show(public_chat(f.session, id)); }; };
  auto search = [](Fixture& f) { return show(public_drunes(f.session, "x")); };
  auto none = [](Fixture&) {};
  const std::string bad_answer = R"({"code":"bad_answer","retry_ms":null,"status":0})";
  const std::vector<Row> rows = {
      {"no token before a bad id", [](Fixture& f) { f.store->token.reset(); }, chat("a/b"),
       R"({"code":"unauthenticated","retry_ms":null,"status":401})", false},
      {"keyring", [](Fixture& f) { f.store->fail_get = true; }, search,
       R"({"code":"credential_store","retry_ms":null,"status":0})", false},
      {"empty id", none, chat(""), bad_answer, false},
      {"65 characters", none, chat(std::string(65, 'a')), bad_answer, false},
      {"underscore", none, chat("a_b"), bad_answer, false},
      {"slash", none, chat("a/b"), bad_answer, false},
      {"not found", none, chat("gone"), R"({"code":"not_found","retry_ms":null,"status":404})", true},
      {"search without drunes", [](Fixture& f) {
         f.service.route("GET", "/api/v1/public_drunes", [](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
       }, search, bad_answer, true},
      {"search with an empty body", [](Fixture& f) {
         f.service.route("GET", "/api/v1/public_drunes", [](const HttpRequest&) { return HttpResponse::json(200, " "); });
       }, search, bad_answer, true},
      {"search refused", [](Fixture& f) {
         f.service.route("GET", "/api/v1/public_drunes", [](const HttpRequest&) {
           return HttpResponse::json(429, R"({"error":"rate_limited","retry_ms":3000})");
         });
       }, search, R"({"code":"rate_limited","retry_ms":3000,"status":429})", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    row.setup(f);
    EXPECT_EQ(row.call(f), row.want);
    EXPECT_EQ(!f.service.requests().empty(), row.sent);
  }
  Fixture f;
  session::Session nowhere{"http://127.0.0.1:1/api/v1", api::Client::build().value(), f.store};
  EXPECT_EQ(show(public_drunes(nowhere, "x")), R"({"code":"network","retry_ms":null,"status":0})");
}

}  // namespace
}  // namespace corvella_desktop::public_drunes
