// The sign-in commands against the service double, with the token in a store in memory (the real
// keyring has its own tests).
#include "desktop/src/session/account.h"

#include <gtest/gtest.h>

#include "desktop/src/api/base_url.h"
#include "desktop/src/api/service.h"
#include "desktop/src/session/names.h"
#include "testing/double/double.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::session {
namespace {

using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::MemoryStore;
using corvella_testing::ServiceDouble;
using namespace std::chrono_literals;

constexpr const char* ann = R"({"id":"u1","email":"ann@example.org","display_name":"Ann","confirmed":true})";

struct Fixture {
  ServiceDouble service;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  Session session{api::api_base_of(service.base_url()), quick_client(), store};

  static std::shared_ptr<api::Client> quick_client() {
    api::Client::Options options;
    options.total_limit = 2s;
    return api::Client::build(options).value();
  }
  std::string server() const { return service.base_url(); }
  std::string view(const Result<SessionSummary>& r) const {
    return r ? records::write(*r) : api::write_command_error(r.error());
  }
  std::string signed_out() const {
    return R"({"signed_in":false,"account":null,"server":")" + server() + R"(","offline":false})";
  }
  std::string signed_in_as_ann(bool offline = false) const {
    return std::string(R"({"signed_in":true,"account":)") + ann + R"(,"server":")" + server() +
           R"(","offline":)" + (offline ? "true" : "false") + "}";
  }
};

TEST(SessionView, FollowsTheStoreAndTheService) {
  struct Row {
    const char* what;
    std::optional<std::string> token;
    bool cached;
    std::optional<HttpResponse> me;  // none: the service is out of reach
    bool fail_remove;
    std::string want;  // "in", "out", "offline-cached", "offline-empty" or an error's page form
    std::optional<std::string> token_after;
  };
  auto json = HttpResponse::json;
  const std::vector<Row> rows = {
      {"no token", std::nullopt, true, json(200, "{}"), false, "out", std::nullopt},
      {"token accepted", "t", false, json(200, std::string(R"({"account":)") + ann + "}"), false, "in", "t"},
      {"array reply", "t", false, json(200, std::string("[") + ann + "]"), false, "in", "t"},
      {"token refused", "t", true, json(401, R"({"error":"unauthenticated"})"), false, "out", std::nullopt},
      {"refused, entry stays", "t", true, json(401, "{}"), true,
       R"({"code":"credential_store","retry_ms":null,"status":0})", "t"},
      {"out of reach, cached", "t", true, std::nullopt, false, "offline-cached", "t"},
      {"out of reach, token only", "t", false, std::nullopt, false, "offline-empty", "t"},
      {"error word network", "t", true, json(503, R"({"error":"network"})"), false, "offline-cached", "t"},
      {"server error", "t", true, json(500, R"({"error":"boom","retry_ms":10})"), false,
       R"({"code":"boom","retry_ms":10,"status":500})", "t"},
      {"blank success", "t", true, json(200, ""), false, R"({"code":"bad_answer","retry_ms":null,"status":0})", "t"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.store->token = row.token;
    f.store->fail_remove = row.fail_remove;
    if (row.cached) f.session.set_cached_account(records::read<records::Account>(ann).value());
    std::string api = f.session.api_base();
    std::optional<ServiceDouble> gone;
    if (row.me) {
      HttpResponse me = *row.me;
      f.service.route("GET", "/api/v1/me", [me](const HttpRequest&) { return me; });
    } else {
      // A service that cannot be reached: a port where nobody listens.
      { ServiceDouble closed; api = api::api_base_of(closed.base_url()); }
    }
    Session session(api, Fixture::quick_client(), f.store);
    if (row.cached) session.set_cached_account(records::read<records::Account>(ann).value());
    std::string server = api::server_url(api);
    std::string want = row.want == "in"               ? f.signed_in_as_ann()
                       : row.want == "out"            ? f.signed_out()
                       : row.want == "offline-cached" ? f.signed_in_as_ann(true)
                       : row.want == "offline-empty"
                           ? R"({"signed_in":true,"account":null,"server":")" + server + R"(","offline":true})"
                           : row.want;
    if (!row.me) {
      // The expected texts carry the double's address; this row's server differs.
      size_t at;
      while ((at = want.find(f.server())) != std::string::npos) want.replace(at, f.server().size(), server);
    }
    EXPECT_EQ(f.view(session_view(session)), want);
    EXPECT_EQ(f.store->token, row.token_after);
    if (!row.token) EXPECT_TRUE(f.service.requests().empty());
    if (row.me && row.token) {
      auto seen = f.service.requests_to("/api/v1/me");
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].header("authorization"), "Bearer " + *row.token);
    }
  }
}

TEST(SignIn, SendsTheFormAndKeepsTheToken) {
  Fixture f;
  f.service.route("POST", "/api/v1/sessions", [](const HttpRequest&) {
    return HttpResponse::json(200, std::string(R"({"session_token":"cv_s_new","account":)") + ann + "}");
  });
  auto r = sign_in(f.session, " \t ann@example.org\xc2\xa0", "  secret pw ");
  EXPECT_EQ(f.view(r), f.signed_in_as_ann());
  EXPECT_EQ(f.store->token, "cv_s_new");
  auto seen = f.service.requests_to("/api/v1/sessions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"email":"ann@example.org","label":")" + agent_machine_name(read_computer_name()) +
                              R"(","password":"  secret pw "})");
  EXPECT_EQ(seen[0].header("authorization"), "");
}

TEST(SignIn, FailuresLeaveTheSignInAsItWas) {
  struct Row {
    const char* what;
    HttpResponse reply;
    bool fail_set;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"refused", HttpResponse::json(401, R"({"error":"bad_credentials"})"), false,
       R"({"code":"bad_credentials","retry_ms":null,"status":401})"},
      {"no token in reply", HttpResponse::json(200, std::string(R"({"account":)") + ann + "}"), false,
       R"({"code":"bad_answer","retry_ms":null,"status":0})"},
      {"keyring refuses", HttpResponse::json(200, std::string(R"({"session_token":"new","account":)") + ann + "}"),
       true, R"({"code":"credential_store","retry_ms":null,"status":0})"},
      // The reply is read as bytes: a token that is not UTF-8 is refused, never stored altered.
      {"token not UTF-8", HttpResponse::json(200, std::string("{\"session_token\":\"n\xffw\",\"account\":") + ann + "}"),
       false, R"({"code":"bad_answer","retry_ms":null,"status":0})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.store->token = "old";
    f.store->fail_set = row.fail_set;
    f.session.set_cached_account(records::Account{"u0"});
    f.service.route("POST", "/api/v1/sessions", [&](const HttpRequest&) { return row.reply; });
    EXPECT_EQ(f.view(sign_in(f.session, "a@b", "pw")), row.want);
    EXPECT_EQ(f.store->token, "old");
    EXPECT_EQ(f.session.cached_account()->id, "u0");
  }
}

TEST(SignOut, EndsTheSignInWhateverTheServiceSays) {
  struct Row {
    const char* what;
    std::optional<std::string> token;
    int status;
    bool fail_remove;
    std::string want;  // "out" or an error
    size_t deletes;
  };
  const std::vector<Row> rows = {
      {"accepted", "t", 204, false, "out", 1},
      {"service fails", "t", 500, false, "out", 1},
      {"token refused", "t", 401, false, "out", 1},
      {"nobody signed in", std::nullopt, 204, false, "out", 0},
      {"entry cannot be removed", "t", 204, true, R"({"code":"credential_store","retry_ms":null,"status":0})", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.store->token = row.token;
    f.store->fail_remove = row.fail_remove;
    f.session.set_cached_account(records::Account{"u0"});
    f.service.route("DELETE", "/api/v1/sessions/current",
                    [&](const HttpRequest&) { return HttpResponse::json(row.status, "{}"); });
    EXPECT_EQ(f.view(sign_out(f.session)), row.want == "out" ? f.signed_out() : row.want);
    EXPECT_EQ(f.service.requests_to("/api/v1/sessions/current").size(), row.deletes);
    EXPECT_EQ(f.session.cached_account().has_value(), row.fail_remove);
    if (row.want == "out") {
      EXPECT_FALSE(f.store->token);
      EXPECT_EQ(f.view(sign_out(f.session)), f.signed_out());  // twice in a row
    }
  }
}

TEST(SignUp, ChecksTheFormBeforeSending) {
  const std::string at254 = std::string(252, 'a') + "@b";
  const std::string multibyte = std::string(248, 'a') + "@\xc3\xa9\xc3\xa9\xc3\xa9";  // 255 bytes, 252 characters
  struct Row {
    const char* what;
    std::string email, password, name;
    std::string want;  // "sent BODY" or an error code
  };
  const std::vector<Row> rows = {
      {"plain", " ann@example.org ", "0123456789", "  Ann  ",
       R"(sent {"display_name":"Ann","email":"ann@example.org","password":"0123456789"})"},
      {"blank name left out", "a@b", "0123456789", " \t\xc2\xa0", R"(sent {"email":"a@b","password":"0123456789"})"},
      {"only an at sign", "@", "0123456789", "", R"(sent {"email":"@","password":"0123456789"})"},
      {"254 bytes", at254, "0123456789", "", R"(sent {"email":")" + at254 + R"(","password":"0123456789"})"},
      {"255 bytes", at254 + "c", "0123456789", "", "bad_email"},
      {"255 bytes, fewer characters", multibyte, "0123456789", "", "bad_email"},
      {"no at sign", "ann.example.org", "0123456789", "", "bad_email"},
      {"bad e-mail before short password", "ann", "short", "", "bad_email"},
      {"nine letters and a space", "a@b", "123456789 ", "", R"(sent {"email":"a@b","password":"123456789 "})"},
      {"ten two-byte letters", "a@b", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "",
       "sent {\"email\":\"a@b\",\"password\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}"},
      {"nine letters", "a@b", "123456789", "", "short_password"},
      {"nine spaces", "a@b", "         ", "", "short_password"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.service.route("POST", "/api/v1/accounts", [](const HttpRequest&) {
      return HttpResponse::json(201, std::string(R"({"session_token":"tok","account":)") + ann + "}");
    });
    auto r = sign_up(f.session, row.email, row.password, row.name);
    auto seen = f.service.requests_to("/api/v1/accounts");
    if (row.want.starts_with("sent ")) {
      EXPECT_EQ(f.view(r), f.signed_in_as_ann());
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].body, row.want.substr(5));
      EXPECT_EQ(seen[0].header("authorization"), "");
      EXPECT_EQ(f.store->token, "tok");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (CommandError{row.want, 0, std::nullopt}));
      EXPECT_TRUE(seen.empty());
    }
  }
}

TEST(SignUp, PassesTheServiceRefusalOn) {
  Fixture f;
  f.service.route("POST", "/api/v1/accounts",
                  [](const HttpRequest&) { return HttpResponse::json(409, R"({"error":"email_taken"})"); });
  EXPECT_EQ(f.view(sign_up(f.session, "a@b", "0123456789", "")),
            R"({"code":"email_taken","retry_ms":null,"status":409})");
  EXPECT_FALSE(f.store->token);
}

TEST(RequestReset, AnswersNullWithoutReadingTheBody) {
  struct Row {
    const char* what;
    std::string email;
    HttpResponse reply;
    std::string want;
  };
  HttpResponse no_content;
  no_content.status = 204;
  const std::vector<Row> rows = {
      {"no content", " a@b ", no_content, "null"},
      {"text body", "a@b", HttpResponse::text(200, "ok, sent"), "null"},
      {"refused", "a@b", HttpResponse::json(429, R"({"error":"slow_down","retry_ms":60000})"),
       R"({"code":"slow_down","retry_ms":60000,"status":429})"},
      {"bad e-mail", "nobody", no_content, R"({"code":"bad_email","retry_ms":null,"status":0})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.service.route("POST", "/api/v1/accounts/password_reset", [&](const HttpRequest&) { return row.reply; });
    auto r = request_reset(f.session, row.email);
    EXPECT_EQ(r ? "null" : api::write_command_error(r.error()), row.want);
    auto seen = f.service.requests_to("/api/v1/accounts/password_reset");
    if (row.what != std::string("bad e-mail")) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].body, R"({"email":"a@b"})");
    } else {
      EXPECT_TRUE(seen.empty());
    }
  }
}

}  // namespace
}  // namespace corvella_desktop::session

namespace corvella_desktop::session {
namespace {

TEST(Token, NeverInAnswersOrErrors) {
  // Every answer and error of a sign-in's life, against a service that echoes what it was sent.
  Fixture f;
  const std::string secret = "cv_s_secret_4242";
  f.service.route("POST", "/api/v1/sessions", [&](const HttpRequest&) {
    return HttpResponse::json(200, R"({"account":{"id":"u1"},"session_token":")" + secret + R"("})");
  });
  int me_calls = 0;
  f.service.route("GET", "/api/v1/me", [&](const HttpRequest& r) {
    ++me_calls;
    std::string echoed = r.header("authorization");
    if (me_calls == 1) return HttpResponse::json(500, R"({"error":"boom","detail":")" + echoed + R"("})");
    if (me_calls == 2) return HttpResponse::text(200, echoed);
    return HttpResponse::json(401, R"({"error":")" + echoed + R"("})");
  });
  f.service.route("DELETE", "/api/v1/sessions/current",
                  [&](const HttpRequest& r) { return HttpResponse::json(500, R"({"error":"x"})"); });
  std::vector<std::string> answers;
  answers.push_back(f.view(sign_in(f.session, "a@b", "0123456789")));
  for (int i = 0; i < 3; ++i) answers.push_back(f.view(session_view(f.session)));
  f.store->token = secret;
  f.store->fail_remove = true;
  answers.push_back(f.view(sign_out(f.session)));
  for (const auto& a : answers) {
    SCOPED_TRACE(a);
    EXPECT_EQ(a.find(secret), std::string::npos);
  }
  EXPECT_EQ(answers[1], R"({"code":"boom","retry_ms":null,"status":500})");
  EXPECT_EQ(answers[2], R"({"code":"bad_answer","retry_ms":null,"status":0})");
  EXPECT_EQ(answers[3], f.signed_out());  // the token was refused: the entry is gone
}

}  // namespace
}  // namespace corvella_desktop::session
