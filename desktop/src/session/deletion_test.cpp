// Account deletion and the identity check against the service double, the token in a store in
// memory.
#include "desktop/src/session/deletion.h"

#include <gtest/gtest.h>

#include "desktop/src/api/base_url.h"
#include "desktop/src/api/service.h"
#include "testing/double/double.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::session {
namespace {

using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::MemoryStore;
using corvella_testing::ServiceDouble;
using namespace std::chrono_literals;

constexpr const char* bad_answer = R"({"code":"bad_answer","retry_ms":null,"status":0})";
constexpr const char* ann = R"({"id":"u1","email":"ann@example.org","display_name":"Ann","confirmed":true})";

struct Fixture {
  ServiceDouble service;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  Session session{api::api_base_of(service.base_url()), quick_client(), store};
  std::vector<std::string> cleaned;
  DeletionCleanup cleanup{[this] { cleaned.push_back("agent"); }, [this] { cleaned.push_back("drune"); }};

  Fixture() {
    store->token = "tok";
    session.set_cached_account(records::read<records::Account>(ann).value());
  }
  static std::shared_ptr<api::Client> quick_client() {
    api::Client::Options options;
    options.total_limit = 2s;
    return api::Client::build(options).value();
  }
  void answer(const std::string& method, const std::string& path, HttpResponse reply) {
    service.route(method, path, [reply](const HttpRequest&) { return reply; });
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

template <class T>
std::string show(const Result<T>& r) {
  return r ? records::write(*r) : api::write_command_error(r.error());
}

TEST(DeletionView, ReadsTheReplyWithItsDefaults) {
  struct Row {
    const char* what;
    HttpResponse reply;
    std::string want;
  };
  auto json = HttpResponse::json;
  const std::vector<Row> rows = {
      {"full", json(200, R"({"can_delete":false,"reasons":["open_jobs","balance"],"detail":"2 jobs","forfeits":{"purchased":1500,"promotional":20},"extra":1})"),
       R"({"can_delete":false,"reasons":["open_jobs","balance"],"detail":"2 jobs","forfeits":{"purchased":1500,"promotional":20}})"},
      {"only can_delete", json(200, R"({"can_delete":true})"),
       R"({"can_delete":true,"reasons":[],"detail":null,"forfeits":{"purchased":0,"promotional":0}})"},
      {"without can_delete", json(200, R"({"reasons":[]})"), bad_answer},
      {"reasons null", json(200, R"({"can_delete":true,"reasons":null})"), bad_answer},
      {"empty body", json(200, ""), bad_answer},
      {"refused", json(409, R"({"error":"busy","retry_ms":500})"), R"({"code":"busy","retry_ms":500,"status":409})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.answer("GET", "/api/v1/me/deletion", row.reply);
    EXPECT_EQ(show(deletion_view(f.session)), row.want);
    ASSERT_EQ(f.log(), std::vector<std::string>{"GET /api/v1/me/deletion"});
    EXPECT_EQ(f.service.requests()[0].header("authorization"), "Bearer tok");
  }
}

TEST(DeletionView, NeedsTheSignIn) {
  Fixture f;
  f.store->token.reset();
  EXPECT_EQ(show(deletion_view(f.session)), R"({"code":"unauthenticated","retry_ms":null,"status":401})");
  f.store->token = "tok";
  f.store->fail_get = true;
  EXPECT_EQ(show(deletion_view(f.session)), R"({"code":"credential_store","retry_ms":null,"status":0})");
  EXPECT_TRUE(f.service.requests().empty());
}

TEST(DeleteAccount, ConfirmationComesFirst) {
  for (const char* confirm : {"Delete", " delete", "delete ", "", "DELETE", "delet"}) {
    SCOPED_TRACE(confirm);
    Fixture f;
    f.store->token.reset();  // nobody signed in: the word is still judged first
    EXPECT_EQ(show(delete_account(f.session, confirm, f.cleanup)),
              R"({"code":"not_confirmed","retry_ms":null,"status":0})");
    EXPECT_EQ(f.store->gets, 0);
    EXPECT_TRUE(f.service.requests().empty());
    EXPECT_TRUE(f.cleaned.empty());
  }
  Fixture f;
  f.store->token.reset();
  EXPECT_EQ(show(delete_account(f.session, "delete", f.cleanup)),
            R"({"code":"unauthenticated","retry_ms":null,"status":401})");
  EXPECT_TRUE(f.service.requests().empty());
}

TEST(DeleteAccount, AcceptedDeletionCleansThisComputer) {
  for (auto reply : {HttpResponse::json(204, ""), HttpResponse::json(200, R"({"deleted":true})")}) {
    SCOPED_TRACE(reply.status);
    Fixture f;
    f.answer("DELETE", "/api/v1/me", reply);
    EXPECT_EQ(show(delete_account(f.session, "delete", f.cleanup)),
              R"({"signed_in":false,"account":null,"server":")" + f.service.base_url() + R"(","offline":false})");
    ASSERT_EQ(f.log(), std::vector<std::string>{"DELETE /api/v1/me"});
    EXPECT_EQ(f.service.requests()[0].body, R"({"confirm":"delete"})");
    EXPECT_EQ(f.service.requests()[0].header("authorization"), "Bearer tok");
    EXPECT_FALSE(f.store->token);
    EXPECT_FALSE(f.session.cached_account());
    EXPECT_EQ(f.cleaned, (std::vector<std::string>{"agent", "drune"}));
  }
}

TEST(DeleteAccount, AFailedStepLeavesThisComputerAsItWas) {
  struct Row {
    const char* what;
    HttpResponse reply;
    bool fail_remove;
    std::string want;
    bool token_kept;
  };
  auto json = HttpResponse::json;
  const std::vector<Row> rows = {
      {"success that is not JSON", HttpResponse::text(200, "ok"), false, bad_answer, true},
      {"refused", json(403, R"({"error":"has_balance"})"), false, R"({"code":"has_balance","retry_ms":null,"status":403})", true},
      {"keyring keeps the entry", json(204, ""), true, R"({"code":"credential_store","retry_ms":null,"status":0})", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.store->fail_remove = row.fail_remove;
    f.answer("DELETE", "/api/v1/me", row.reply);
    EXPECT_EQ(show(delete_account(f.session, "delete", f.cleanup)), row.want);
    EXPECT_EQ(f.store->token.has_value(), row.token_kept);
    EXPECT_TRUE(f.session.cached_account());
    EXPECT_TRUE(f.cleaned.empty());
  }
  Fixture f;  // no reply at all
  f.service.route("DELETE", "/api/v1/me", [](const HttpRequest&) {
    HttpResponse r;
    r.drop = true;
    return r;
  });
  EXPECT_EQ(show(delete_account(f.session, "delete", f.cleanup)), R"({"code":"network","retry_ms":null,"status":0})");
  EXPECT_TRUE(f.cleaned.empty());
}

TEST(IdentityView, ReadsTheOneKeyReply) {
  struct Row {
    const char* what;
    HttpResponse reply;
    std::string want;
  };
  auto json = HttpResponse::json;
  const std::vector<Row> rows = {
      {"empty identity", json(200, R"({"identity":{}})"), R"({"required":false,"method":null,"verified":false,"check":null})"},
      {"with a check", json(200, R"({"other":1,"identity":{"required":true,"method":"document","check":{"id":"c-1","status":"pending","submitted_at":"2026-01-02T03:04:05Z"}}})"),
       R"({"required":true,"method":"document","verified":false,"check":{"id":"c-1","status":"pending","method":null,"reason":null,"submitted_at":"2026-01-02T03:04:05Z"}})"},
      {"array form", json(200, R"([{"verified":true}])"), R"({"required":false,"method":null,"verified":true,"check":null})"},
      {"without identity", json(200, R"({"required":true})"), bad_answer},
      {"identity twice", json(200, R"({"identity":{},"identity":{}})"), bad_answer},
      {"text after it", json(200, R"({"identity":{}} x)"), bad_answer},
      {"check without id", json(200, R"({"identity":{"check":{"status":"pending"}}})"), bad_answer},
      {"blank", json(200, "  "), bad_answer},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.answer("GET", "/api/v1/me/identity", row.reply);
    EXPECT_EQ(show(identity_view(f.session)), row.want);
  }
}

TEST(IdentityCancel, RefusesIdsUnfitForThePathBeforeTheToken) {
  for (std::string id : {"", "a_b", "a.b", "a b", "caf\xc3\xa9", "a/b", "%2e"}) {
    SCOPED_TRACE(id);
    Fixture f;
    EXPECT_EQ(show(identity_cancel(f.session, id)), R"({"code":"invalid","retry_ms":null,"status":0})");
    EXPECT_EQ(f.store->gets, 0);
    EXPECT_TRUE(f.service.requests().empty());
  }
}

TEST(IdentityCancel, DeletesThenAsksAgain) {
  Fixture f;
  std::string id(100, 'q');
  id += "-9";
  f.answer("DELETE", "/api/v1/me/identity/" + id, HttpResponse::json(204, ""));
  f.answer("GET", "/api/v1/me/identity", HttpResponse::json(200, R"({"identity":{"required":true}})"));
  EXPECT_EQ(show(identity_cancel(f.session, id)), R"({"required":true,"method":null,"verified":false,"check":null})");
  EXPECT_EQ(f.log(), (std::vector<std::string>{"DELETE /api/v1/me/identity/" + id, "GET /api/v1/me/identity"}));
  EXPECT_EQ(f.store->gets, 1);  // one token for both requests
  for (const auto& r : f.service.requests()) EXPECT_EQ(r.header("authorization"), "Bearer tok");
}

TEST(IdentityCancel, EachRequestCanFail) {
  struct Row {
    const char* what;
    HttpResponse del;
    std::optional<HttpResponse> get;  // none: the connection drops
    std::string want;
    bool asked_again;
  };
  auto json = HttpResponse::json;
  const std::vector<Row> rows = {
      {"refused", json(404, R"({"error":"not_found"})"), json(200, R"({"identity":{}})"),
       R"({"code":"not_found","retry_ms":null,"status":404})", false},
      {"cancel answers text", HttpResponse::text(200, "gone"), json(200, R"({"identity":{}})"), bad_answer, false},
      {"second request dropped", json(200, "{}"), std::nullopt, R"({"code":"network","retry_ms":null,"status":0})", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.answer("DELETE", "/api/v1/me/identity/c-1", row.del);
    HttpResponse get;
    if (row.get) get = *row.get; else get.drop = true;
    f.answer("GET", "/api/v1/me/identity", get);
    EXPECT_EQ(show(identity_cancel(f.session, "c-1")), row.want);
    EXPECT_EQ(f.service.requests_to("/api/v1/me/identity/c-1").size(), 1u);
    EXPECT_EQ(f.service.requests_to("/api/v1/me/identity").empty(), !row.asked_again);
  }
}

}  // namespace
}  // namespace corvella_desktop::session
