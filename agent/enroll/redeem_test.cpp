#include "agent/enroll/redeem.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/double/double.h"
#include "testing/double/enrollment.h"

namespace corvella_agent::enroll {
namespace {

using corvella_testing::EnrollmentDouble;
using corvella_testing::HttpResponse;
using corvella_testing::ServiceDouble;

common::ContextPtr ctx() { return common::Context::with_timeout(common::Context::background(), kRedeemTimeout); }

TEST(Redeem, GoodCodeGivesTheIdentityAndSendsTheDocumentedRequest) {
  ServiceDouble service;
  EnrollmentDouble enrollment(service);
  enrollment.issue("CV-AAAA-BBBB-CCCC", {"dev-42", "cvd_tok", "beef"});

  // Trailing slashes are cut, so the request and the stored server are the same as without.
  auto got = redeem(ctx(), service.base_url("localhost") + "///", "CV-AAAA-BBBB-CCCC", "rig",
                    "hash123");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->server, service.base_url("localhost"));
  EXPECT_EQ(got->device_id, "dev-42");
  EXPECT_EQ(got->token, "cvd_tok");
  EXPECT_EQ(got->name, "rig");
  EXPECT_EQ(got->manifest_key, "beef");
  EXPECT_TRUE(enrollment.used("CV-AAAA-BBBB-CCCC"));

  auto sent = service.requests_to("/api/v1/enrollment_codes/redeem");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/v1/enrollment_codes/redeem");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("accept"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(sent[0].body),
            nlohmann::json({{"code", "CV-AAAA-BBBB-CCCC"},
                            {"name", "rig"},
                            {"platform", "linux"},
                            {"hardware_id", "hash123"}}));

  // The same code again is refused by the service.
  auto again = redeem(ctx(), service.base_url(), "CV-AAAA-BBBB-CCCC", "rig", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "the code was not accepted: it is unknown, already used or expired");
  auto second = service.requests_to("/api/v1/enrollment_codes/redeem");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_FALSE(nlohmann::json::parse(second[1].body).contains("hardware_id"))
      << "no machine identifier, no key";
}

TEST(Redeem, EveryAnswerCaseHasItsSentence) {
  struct Case {
    const char* what;
    HttpResponse reply;
    std::string want;  // error text; empty: success
  };
  const std::string ok_body =
      R"({"device":{"id":"d1","name":"srv-name"},"device_token":"cvd_x","manifest_key":""})";
  const Case cases[] = {
      {"good", HttpResponse::json(200, ok_body), ""},
      {"404", HttpResponse::json(404, R"({"error":"not_found"})"),
       "the code was not accepted: it is unknown, already used or expired"},
      {"429 with 90 s", HttpResponse::json(429, R"({"error":"slow_down","retry_ms":90000})"),
       "too many tries from this address: wait 1m30s"},
      {"429 with half a second", HttpResponse::json(429, R"({"retry_ms":500})"),
       "too many tries from this address: wait 500ms"},
      {"429 without a wait", HttpResponse::text(429, "busy"), "too many tries from this address: wait 0s"},
      {"error with detail", HttpResponse::json(403, R"({"error":"drune_full","detail":"the drune has no room"})"),
       "the server refused the request: drune_full the drune has no room"},
      {"error with empty detail", HttpResponse::json(400, R"({"error":"bad_name","detail":""})"),
       "the server refused the request: bad_name "},
      {"200 with an empty body", HttpResponse::json(200, ""), "unexpected answer from the server: status 200"},
      {"200 that is no JSON", HttpResponse::text(200, "<html>ok</html>"),
       "unexpected answer from the server: status 200"},
      {"200 token without the prefix",
       HttpResponse::json(200, R"({"device":{"id":"d1","name":"n"},"device_token":"abc_x"})"),
       "unexpected answer from the server: status 200"},
      {"200 token that is only a prefix stump",
       HttpResponse::json(200, R"({"device":{"id":"d1","name":"n"},"device_token":"cvd"})"),
       "unexpected answer from the server: status 200"},
      {"200 naming no device", HttpResponse::json(200, R"({"device":{"id":""},"device_token":"cvd_x"})"),
       "unexpected answer from the server: status 200"},
      {"200 with an error word still refuses",
       HttpResponse::json(200, R"({"error":"odd","device_token":"cvd_x"})"),
       "the server refused the request: odd "},
      {"502 no JSON", HttpResponse::text(502, "bad gateway"), "unexpected answer from the server: status 502"},
      {"wrong types read as empty", HttpResponse::json(429, R"({"retry_ms":"soon"})"),
       "too many tries from this address: wait 0s"},
  };
  ServiceDouble service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.script("POST", std::string(kRedeemPath), {c.reply});
    auto got = redeem(ctx(), service.base_url(), "CV-1", "n", "");
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->device_id, "d1");
      EXPECT_EQ(got->name, "srv-name");
      EXPECT_EQ(got->manifest_key, "");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.want);
    }
  }
}

TEST(Redeem, AddressesAreCheckedBeforeAnythingIsSent) {
  ServiceDouble service;
  service.script("POST", std::string(kRedeemPath), {HttpResponse::json(404, "{}")});
  const std::string plain = "refusing to enroll over plain http: use an https address";
  struct Case {
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {"svc.example.com", "server address \"svc.example.com\" is not an http(s) address"},
      {"localhost:8080", "server address \"localhost:8080\" is not an http(s) address"},
      {"ftp://svc.example", "server address \"ftp://svc.example\" is not an http(s) address"},
      {"https://", "server address \"https://\" is not an http(s) address"},
      {"", "server address \"\" is not an http(s) address"},
      {"https://bad host\t/", "server address \"https://bad host\\t/\" is not an http(s) address"},
      {"http://svc.example.com", plain},
      {"http://127.0.0.2:" + std::to_string(service.port()), plain},
      {"http://10.0.0.1", plain},
      {"http://localhost.evil.example", plain},
      {"http://[::2]:80", plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = redeem(ctx(), c.address, "CV-1", "n", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.want);
  }
  EXPECT_TRUE(service.requests().empty());

  // Loopback names over plain http, any case of scheme, are let through.
  for (std::string address : {"http://localhost:" + std::to_string(service.port()),
                              "HTTP://127.0.0.1:" + std::to_string(service.port()) + "/"}) {
    auto checked = server_address(address);
    ASSERT_TRUE(checked) << checked.error().text;
  }
  EXPECT_EQ(*server_address("HTTP://127.0.0.1:99//"), "http://127.0.0.1:99");
  EXPECT_EQ(*server_address("http://[::1]:99"), "http://[::1]:99");
  EXPECT_EQ(*server_address("https://svc.example/base/"), "https://svc.example/base");
}

TEST(Redeem, NoAnswerIsCouldNotReach) {
  std::string gone;
  {
    ServiceDouble service;
    gone = service.base_url();
  }
  auto refused = redeem(ctx(), gone, "CV-1", "n", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is("could not reach the server")) << refused.error().text;

  ServiceDouble service;
  HttpResponse dropped;
  dropped.drop = true;
  service.script("POST", std::string(kRedeemPath), {dropped});
  auto cut = redeem(ctx(), service.base_url(), "CV-1", "n", "");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is("could not reach the server")) << cut.error().text;

  auto stopped = common::Context::with_cancel(common::Context::background());
  stopped->cancel();
  auto cancelled = redeem(stopped, service.base_url(), "CV-1", "n", "");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, "could not reach the server: context canceled");
}

TEST(Redeem, HttpsWithTheServiceAuthority) {
  ServiceDouble service(ServiceDouble::Options{.tls = true});
  EnrollmentDouble enrollment(service);
  enrollment.issue("CV-T", {"dev-t", "cvd_t", ""});
  RedeemOptions options;
  options.ca_file = service.ca_file();
  auto got = redeem(ctx(), service.base_url("localhost"), "CV-T", "n", "", options);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->server, service.base_url("localhost"));

  // Without the test authority the certificate is not trusted.
  enrollment.issue("CV-U", {"dev-u", "cvd_u", ""});
  auto untrusted = redeem(ctx(), service.base_url("localhost"), "CV-U", "n", "");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().is("could not reach the server")) << untrusted.error().text;
  EXPECT_FALSE(enrollment.used("CV-U"));
}

}  // namespace
}  // namespace corvella_agent::enroll
