// The shared drune and device requests against the service double: what goes on the wire, which
// replies succeed, and which ids never leave the program.
#include "desktop/src/api/drunes.h"

#include <gtest/gtest.h>

#include "desktop/src/api/base_url.h"
#include "testing/double/double.h"

namespace corvella_desktop::api {
namespace {

using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::ServiceDouble;
using namespace std::chrono_literals;

const std::string token = "tok-1";

struct Fixture {
  ServiceDouble service;
  std::shared_ptr<Client> client = [] {
    Client::Options options;
    options.connect_limit = 2s;
    options.total_limit = 2s;
    return Client::build(options).value();
  }();
  std::string api = api_base_of(service.base_url());

  void answer(const std::string& method, const std::string& path, HttpResponse reply) {
    service.route(method, "/api/v1" + path, [reply](const HttpRequest&) { return reply; });
  }
};

template <class T>
std::string show(const Result<T>& r) {
  if (!r) return write_command_error(r.error());
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return "ok " + records::write(*r);
  }
}

const std::string bad_answer = R"({"code":"bad_answer","retry_ms":null,"status":0})";
const std::string network = R"({"code":"network","retry_ms":null,"status":0})";

HttpResponse dropped() {
  HttpResponse r = HttpResponse::json(200, "{}");
  r.drop = true;
  return r;
}

TEST(DruneRequests, ListAndCreateReadTheirReplies) {
  struct Row {
    const char* what;
    HttpResponse reply;
    std::string list;    // what list_drunes answers
    std::string create;  // what create_drune answers to the same body
  };
  const std::vector<Row> rows = {
      {"empty list", HttpResponse::json(200, R"({"drunes":[]})"), "ok []", bad_answer},
      {"list in order, array form",
       HttpResponse::json(200, R"([[{"id":"b","name":"B"},["a","A"]]])"),
       R"(ok [{"id":"b","name":"B"},{"id":"a","name":"A"}])", bad_answer},
      {"created drune", HttpResponse::json(201, R"({"drune":{"id":"d1","name":"x"},"extra":1})"), bad_answer,
       R"(ok {"id":"d1","name":"x"})"},
      {"blank body", HttpResponse::json(200, ""), bad_answer, bad_answer},
      {"element without a name", HttpResponse::json(200, R"({"drunes":[{"id":"a"}]})"), bad_answer, bad_answer},
      {"text after the value", HttpResponse::json(200, R"({"drunes":[]} x)"), bad_answer, bad_answer},
      {"refused", HttpResponse::json(403, R"({"error":"forbidden","retry_ms":5})"),
       R"({"code":"forbidden","retry_ms":5,"status":403})", R"({"code":"forbidden","retry_ms":5,"status":403})"},
      {"no reply", dropped(), network, network},
  };
  for (const auto& row : rows) {
    Fixture f;
    f.answer("GET", "/drunes", row.reply);
    f.answer("POST", "/drunes", row.reply);
    EXPECT_EQ(show(list_drunes(*f.client, f.api, token)), row.list) << row.what;
    EXPECT_EQ(show(create_drune(*f.client, f.api, token, "x")), row.create) << row.what;
  }
}

TEST(DruneRequests, CreateSendsTheNameUnchangedWithTheToken) {
  Fixture f;
  f.answer("POST", "/drunes", HttpResponse::json(201, R"({"drune":{"id":"d1","name":"x"}})"));
  ASSERT_TRUE(create_drune(*f.client, f.api, token, "  My  drune ").has_value());
  auto sent = f.service.requests_to("/api/v1/drunes");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"name":"  My  drune "})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
}

TEST(DruneRequests, IdsThatCouldLeaveThePathAreNeverSent) {
  Fixture f;
  f.service.route_prefix("*", "/api/v1/", [](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
  const std::string long_id(65, 'a');
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {long_id, "dev"}, {"d1", "a/b"}, {"", "dev"}, {"d1", ""}, {"d.1", "dev"}, {"d1", "dev 2"}, {"d\xc3\xa9", "dev"},
  };
  for (const auto& [drune, device] : pairs) {
    EXPECT_EQ(show(add_device_to_drune(*f.client, f.api, token, drune, device)), bad_answer) << drune << " " << device;
    EXPECT_EQ(show(remove_device_from_drune(*f.client, f.api, token, drune, device)), bad_answer);
  }
  for (const std::string& id : {long_id, std::string("a/b"), std::string(""), std::string("..")}) {
    EXPECT_EQ(show(remove_device(*f.client, f.api, token, id)), bad_answer) << id;
    EXPECT_EQ(show(fetch_drune(*f.client, f.api, token, id)), bad_answer) << id;
    EXPECT_EQ(show(rename_drune(*f.client, f.api, token, id, "n")), bad_answer) << id;
    EXPECT_EQ(show(delete_drune(*f.client, f.api, token, id)), bad_answer) << id;
  }
  EXPECT_TRUE(f.service.requests().empty());
  // 64 characters of letters, digits and '-' are an id.
  const std::string longest = std::string(63, 'A') + "-";
  EXPECT_EQ(show(add_device_to_drune(*f.client, f.api, token, longest, "z9")), "ok");
  EXPECT_EQ(f.service.requests().at(0).target, "/api/v1/drunes/" + longest + "/devices/z9");
}

TEST(DruneRequests, ChangesAcceptBlankOrJsonReplies) {
  struct Row {
    const char* what;
    HttpResponse reply;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"204 without a body", HttpResponse::text(204, ""), "ok"},
      {"any JSON value", HttpResponse::json(200, R"("done")"), "ok"},
      {"not JSON", HttpResponse::text(200, "<html>"), bad_answer},
      {"404 is a failure", HttpResponse::json(404, R"({"error":"not_found"})"),
       R"({"code":"not_found","retry_ms":null,"status":404})"},
      {"refusal without a word", HttpResponse::text(500, "oops"), R"({"code":"bad_answer","retry_ms":null,"status":500})"},
      {"no reply", dropped(), network},
  };
  for (const auto& row : rows) {
    Fixture f;
    f.answer("PUT", "/drunes/d1/devices/v1", row.reply);
    f.answer("DELETE", "/drunes/d1/devices/v1", row.reply);
    f.answer("PATCH", "/drunes/d1", row.reply);
    f.answer("DELETE", "/drunes/d1", row.reply);
    EXPECT_EQ(show(add_device_to_drune(*f.client, f.api, token, "d1", "v1")), row.want) << row.what;
    EXPECT_EQ(show(remove_device_from_drune(*f.client, f.api, token, "d1", "v1")), row.want) << row.what;
    EXPECT_EQ(show(rename_drune(*f.client, f.api, token, "d1", "New")), row.want) << row.what;
    EXPECT_EQ(show(delete_drune(*f.client, f.api, token, "d1")), row.want) << row.what;
  }
  Fixture f;
  f.answer("PATCH", "/drunes/d1", HttpResponse::text(204, ""));
  ASSERT_EQ(show(rename_drune(*f.client, f.api, token, "d1", " New ")), "ok");
  EXPECT_EQ(f.service.requests().at(0).body, R"({"name":" New "})");
  EXPECT_EQ(f.service.requests().at(0).header("authorization"), "Bearer tok-1");
}

TEST(DruneRequests, RemoveDeviceCountsAGoneDeviceAsRemoved) {
  struct Row {
    const char* what;
    HttpResponse reply;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"removed", HttpResponse::text(204, ""), "ok"},
      {"already gone", HttpResponse::json(404, R"({"error":"not_found"})"), "ok"},
      {"body not read", HttpResponse::text(200, "not json"), "ok"},
      {"refused", HttpResponse::json(403, R"({"error":"forbidden"})"),
       R"({"code":"forbidden","retry_ms":null,"status":403})"},
      {"no reply", dropped(), network},
  };
  for (const auto& row : rows) {
    Fixture f;
    f.answer("DELETE", "/devices/v-1", row.reply);
    EXPECT_EQ(show(remove_device(*f.client, f.api, token, "v-1")), row.want) << row.what;
    EXPECT_EQ(f.service.requests().at(0).header("authorization"), "Bearer tok-1");
  }
}

TEST(DruneRequests, FetchDruneReadsOneDetail) {
  struct Row {
    const char* what;
    HttpResponse reply;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"bare detail", HttpResponse::json(200, R"({"drune":{"id":"d1","name":"A"}})"),
       R"(ok {"id":"d1","name":"A","public":null,"machines":[]})"},
      {"full detail, array form",
       HttpResponse::json(200, R"([{"id":"d1","name":"A","public":true,"machines":[{"kind":"rented","lease_id":"l1"}]}])"),
       R"(ok {"id":"d1","name":"A","public":true,"machines":[{"kind":"rented","name":null,"ready":null,"not_ready":null,"device_id":null,"lease_id":"l1"}]})"},
      {"blank", HttpResponse::json(200, "  "), bad_answer},
      {"key twice", HttpResponse::json(200, R"({"drune":{"id":"d1","name":"A"},"drune":{"id":"d1","name":"A"}})"),
       bad_answer},
      {"gone", HttpResponse::json(404, R"({"error":"not_found"})"), R"({"code":"not_found","retry_ms":null,"status":404})"},
  };
  for (const auto& row : rows) {
    Fixture f;
    f.answer("GET", "/drunes/d1", row.reply);
    EXPECT_EQ(show(fetch_drune(*f.client, f.api, token, "d1")), row.want) << row.what;
  }
}

}  // namespace
}  // namespace corvella_desktop::api
