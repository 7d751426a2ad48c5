// The service client against the service double on loopback: how every reply is judged, what goes
// on the wire, and the root set.
#include "desktop/src/api/service.h"

#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/api/base_url.h"
#include "desktop/src/api/roots.h"
#include "desktop/src/records/chat.h"
#include "testing/double/double.h"

namespace corvella_desktop::api {
namespace {

using corvella_testing::BodyWriter;
using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::ServiceDouble;
using namespace std::chrono_literals;

const std::string token = "tok-1";
const std::string bad = "bad\r\nX-Evil: 1";

std::shared_ptr<Client> quick_client(std::optional<std::string> roots = std::nullopt) {
  Client::Options options;
  options.connect_limit = 2s;
  options.total_limit = 2s;  // the 30 s of a real run, shortened
  options.roots = std::move(roots);
  return Client::build(options).value();
}

std::string show(const Result<records::ChatStatus>& r) {
  return r ? "ok " + records::write(*r) : write_command_error(r.error());
}

HttpResponse stalled_body(int status) {
  HttpResponse r;
  r.status = status;
  r.stream = [](BodyWriter& w) {
    w.write("{\"enab");
    std::this_thread::sleep_for(4s);
  };
  return r;
}

TEST(ServiceClient, JudgesEveryReply) {
  ServiceDouble service;
  auto client = quick_client();
  const std::string api = api_base_of(service.base_url());
  auto json = HttpResponse::json;
  HttpResponse cut = json(200, R"({"enabled":true,"model":"m"})");
  cut.cut_body_after = 10;
  HttpResponse cut500 = json(500, R"({"error":"boom"})");
  cut500.cut_body_after = 5;
  HttpResponse stall_headers = json(200, "{}");
  stall_headers.delay_before_headers = 4s;
  HttpResponse dropped = json(200, "{}");
  dropped.drop = true;
  HttpResponse redirect = json(302, "");
  redirect.headers.push_back({"Location", "/api/v1/elsewhere"});

  struct Row {
    const char* what;
    HttpResponse reply;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"success", json(200, R"({"enabled":true,"daily_limit":20})"),
       R"(ok {"enabled":true,"model":null,"daily_limit":20,"used_today":0})"},
      {"array success", json(201, R"([true,"m"])"), R"(ok {"enabled":true,"model":"m","daily_limit":0,"used_today":0})"},
      {"bad UTF-8 is replaced", json(200, "{\"model\":\"a\xff\"}"),
       "ok {\"enabled\":false,\"model\":\"a\xef\xbf\xbd\",\"daily_limit\":0,\"used_today\":0}"},
      {"blank success", json(200, " \r\n"), R"({"code":"bad_answer","retry_ms":null,"status":0})"},
      {"unreadable success", json(200, R"({"enabled":null})"), R"({"code":"bad_answer","retry_ms":null,"status":0})"},
      {"success cut short", cut, R"({"code":"bad_answer","retry_ms":null,"status":0})"},
      {"success body stalls", stalled_body(200), R"({"code":"bad_answer","retry_ms":null,"status":0})"},
      {"no headers in time", stall_headers, R"({"code":"network","retry_ms":null,"status":0})"},
      {"connection dropped", dropped, R"({"code":"network","retry_ms":null,"status":0})"},
      {"error word with retry", json(429, R"({"error":"rate_limited","retry_ms":5000})"),
       R"({"code":"rate_limited","retry_ms":5000,"status":429})"},
      {"retry without word", json(503, R"({"retry_ms":1500,"detail":"x"})"),
       R"({"code":"bad_answer","retry_ms":1500,"status":503})"},
      {"error null", json(500, R"({"error":null})"), R"({"code":"bad_answer","retry_ms":null,"status":500})"},
      {"empty error body", json(500, ""), R"({"code":"bad_answer","retry_ms":null,"status":500})"},
      {"plain text error", HttpResponse::text(500, "Internal Server Error"),
       R"({"code":"bad_answer","retry_ms":null,"status":500})"},
      {"null error body", json(500, "null"), R"({"code":"bad_answer","retry_ms":null,"status":500})"},
      {"error given twice", json(500, R"({"error":"a","error":"b"})"),
       R"({"code":"bad_answer","retry_ms":null,"status":500})"},
      {"negative retry", json(500, R"({"error":"a","retry_ms":-1})"),
       R"({"code":"bad_answer","retry_ms":null,"status":500})"},
      {"array error body", json(403, R"(["forbidden",null])"), R"({"code":"forbidden","retry_ms":null,"status":403})"},
      {"one-element array", json(403, R"(["forbidden"])"), R"({"code":"bad_answer","retry_ms":null,"status":403})"},
      {"three-element array", json(403, R"(["forbidden",null,1])"),
       R"({"code":"bad_answer","retry_ms":null,"status":403})"},
      {"empty word passed on", json(400, R"({"error":""})"), R"({"code":"","retry_ms":null,"status":400})"},
      {"own code passed on", json(409, R"({"error":"network"})"), R"({"code":"network","retry_ms":null,"status":409})"},
      {"error body cut short", cut500, R"({"code":"bad_answer","retry_ms":null,"status":500})"},
      {"error body stalls", stalled_body(500), R"({"code":"bad_answer","retry_ms":null,"status":500})"},
      {"redirect not followed", redirect, R"({"code":"bad_answer","retry_ms":null,"status":302})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    service.route("GET", "/api/v1/chat", [&](const HttpRequest&) { return row.reply; });
    EXPECT_EQ(show(fetch<records::ChatStatus>(*client, api, Call{"GET", "/chat", {}, &token, {}})), row.want);
  }
  EXPECT_TRUE(service.requests_to("/api/v1/elsewhere").empty());
}

TEST(ServiceClient, NoServerIsNetwork) {
  std::string api;
  {
    ServiceDouble gone;
    api = api_base_of(gone.base_url());
  }
  auto client = quick_client();
  auto r = fetch<records::ChatStatus>(*client, api, Call{"GET", "/chat", {}, &token, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CommandError{"network", 0, std::nullopt}));
}

TEST(ServiceClient, SendApiRequestTakesAnyOneValue) {
  ServiceDouble service;
  auto client = quick_client();
  const std::string api = api_base_of(service.base_url());
  struct Row {
    HttpResponse reply;
    std::string want;
  };
  HttpResponse no_content;
  no_content.status = 204;
  const std::vector<Row> rows = {
      {no_content, "null"},
      {HttpResponse::json(200, R"({"b":1,"a":[2]})"), R"({"a":[2],"b":1})"},
      {HttpResponse::text(200, "done"), R"({"code":"bad_answer","retry_ms":null,"status":0})"},
      {HttpResponse::json(404, R"({"error":"not_found"})"), R"({"code":"not_found","retry_ms":null,"status":404})"},
  };
  for (const auto& row : rows) {
    service.route("PUT", "/api/v1/drunes/d1/devices/e1", [&](const HttpRequest&) { return row.reply; });
    auto r = send_api_request(*client, api, Call{"PUT", "/drunes/d1/devices/e1", {}, &token, {}});
    EXPECT_EQ(r ? records::write_body(*r) : write_command_error(r.error()), row.want);
  }
}

TEST(ServiceClient, FormsRequestsExactly) {
  ServiceDouble service;
  auto client = quick_client();
  const std::string api = api_base_of(service.base_url());
  service.route("*", "/api/v1/sessions", [](const HttpRequest&) { return HttpResponse::json(200, "{}"); });

  records::Json body = {{"password", "  pw "}, {"email", "ann@example.org"}, {"label", "tower"}};
  (void)send_call(*client, api, Call{"POST", "/sessions", body, nullptr, {}});
  (void)send_call(*client, api, Call{"DELETE", "/sessions", std::nullopt, &token, {}});
  (void)send_call(*client, api, Call{"GET", "/sessions", std::nullopt, &bad, {}});

  auto seen = service.requests_to("/api/v1/sessions");
  ASSERT_EQ(seen.size(), 2u);  // the token that is no header value sends nothing
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"email":"ann@example.org","label":"tower","password":"  pw "})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "");
  EXPECT_EQ(seen[0].header("user-agent"), "corvella-desktop/0.2.0");
  EXPECT_EQ(seen[0].header("accept"), "*/*");
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("content-type"), "");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[1].header("content-length"), "");
}

TEST(ServiceClient, BodilessWritesSayTheirLengthIsZero) {
  ServiceDouble service;
  auto client = quick_client();
  const std::string api = api_base_of(service.base_url());
  service.route("*", "/api/v1/drunes/d1/devices/e1", [](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
  for (const char* method : {"POST", "PUT", "PATCH"})
    (void)send_api_request(*client, api, Call{method, "/drunes/d1/devices/e1", {}, &token, {}});
  for (const auto& seen : service.requests_to("/api/v1/drunes/d1/devices/e1")) {
    SCOPED_TRACE(seen.method);
    EXPECT_EQ(seen.header("content-length"), "0");
    EXPECT_EQ(seen.header("content-type"), "");
    EXPECT_EQ(seen.body, "");
  }
  EXPECT_EQ(service.requests_to("/api/v1/drunes/d1/devices/e1").size(), 3u);
}

// A kept-alive connection that the service closes after reading the next request: the call is
// lost (network), and it is never sent again on a fresh connection, whatever its method.
TEST(ServiceClient, NeverSendsACallTwiceWhenAKeptConnectionDies) {
  ServiceDouble service;
  auto client = quick_client();
  const std::string api = api_base_of(service.base_url());
  service.route("GET", "/api/v1/chat", [](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
  HttpResponse cut = HttpResponse::json(201, "{}");
  cut.drop = true;
  for (const char* method : {"POST", "GET"}) {
    SCOPED_TRACE(method);
    service.clear_log();
    service.script(method, "/api/v1/drunes", {cut, HttpResponse::json(201, R"({"id":"d1"})")});
    ASSERT_TRUE(fetch<records::ChatStatus>(*client, api, Call{"GET", "/chat", {}, &token, {}}));  // keeps a connection
    records::Json body = {{"name", "home"}};
    auto r = send_api_request(*client, api, Call{method, "/drunes", body, &token, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (CommandError{"network", 0, std::nullopt}));
    EXPECT_EQ(service.requests_to("/api/v1/drunes").size(), 1u);
    // The next call finds a fresh connection and goes out once.
    EXPECT_TRUE(send_api_request(*client, api, Call{method, "/drunes", body, &token, {}}));
    EXPECT_EQ(service.requests_to("/api/v1/drunes").size(), 2u);
  }
}

TEST(ServiceClient, TrustsOnlyItsOwnRoots) {
  ServiceDouble::Options options;
  options.tls = true;
  ServiceDouble service(options);
  service.route("GET", "/api/v1/chat", [](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
  const std::string api = api_base_of(service.base_url("localhost"));
  const Call call{"GET", "/chat", {}, &token, {}};

  // The built-in Mozilla set does not hold the double's authority.
  auto refused = fetch<records::ChatStatus>(*quick_client(), api, call);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "network");
  EXPECT_TRUE(fetch<records::ChatStatus>(*quick_client(service.ca_pem()), api, call));

  std::string_view roots = built_in_roots();
  size_t count = 0;
  for (size_t at = 0; (at = roots.find("-----BEGIN CERTIFICATE-----", at)) != std::string_view::npos; ++at) ++count;
  EXPECT_GT(count, 100u);
}

}  // namespace
}  // namespace corvella_desktop::api
