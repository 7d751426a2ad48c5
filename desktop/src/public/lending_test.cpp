#include "desktop/src/public/public.h"

#include <gtest/gtest.h>

#include "desktop/src/api/base_url.h"
#include "desktop/src/api/service.h"
#include "testing/double/double.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::public_drunes {
namespace {

using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::MemoryStore;
using corvella_testing::ServiceDouble;

const std::string drune_json = R"({"id":"p-1","name":"Helpers","paid":false})";
const std::string drune_written =
    R"({"id":"p-1","name":"Helpers","description":null,"paid":false,"computers":null,"phones":null,"open_chat":null,"chat_price":null})";

std::string membership(const std::string& device, const std::string& state) {
  return R"({"device_id":")" + device + R"(","drune":)" + drune_json + R"(,"joined_at":"2026-01-02T03:04:05Z","state":")" +
         state + R"("})";
}
std::string membership_written(const std::string& device, const std::string& state) {
  return R"({"device_id":")" + device + R"(","drune":)" + drune_written +
         R"(,"joined_at":"2026-01-02T03:04:05Z","state":")" + state + R"("})";
}

struct Fixture {
  ServiceDouble service;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  session::Session session{api::api_base_of(service.base_url()), api::Client::build().value(), store};
  std::optional<std::string> device_id = "dev-me";
  int status_asks = 0;
  AgentStatus agent_status = [this]() -> std::optional<records::Status> {
    ++status_asks;
    if (!device_id) return std::nullopt;
    records::Status s;
    s.device_id = *device_id;
    return s;
  };
  Fixture() { store->token = "tok"; }
  void memberships(std::string body, int status = 200) {
    service.route("GET", "/api/v1/drune_memberships",
                  [body, status](const HttpRequest&) { return HttpResponse::json(status, body); });
  }
  void devices(std::string body, int status = 200) {
    service.route("GET", "/api/v1/devices", [body, status](const HttpRequest&) { return HttpResponse::json(status, body); });
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

template <class T>
std::string show(const Result<T>& r) {
  return r ? records::write(*r) : api::write_command_error(r.error());
}

TEST(PublicView, AnswersThisComputersMembershipAndActivity) {
  struct Row {
    const char* what;
    std::string memberships;
    std::string devices;
    std::string want;
  };
  const std::string busy_activity =
      R"({"use":{"for":"drune","drune":"Helpers","since":"t1","until":null},"jobs":[{"purpose":"run","state":"running",)"
      R"("started_at":"t2","entry":"train.py"},{}],"sessions":2,"task":{"workload":"bench","since":"t3"}})";
  const std::string busy_written =
      R"({"use":{"for":"drune","drune":"Helpers","since":"t1","until":null},"jobs":[{"purpose":"run","state":"running",)"
      R"("started_at":"t2","entry":"train.py"},{"purpose":null,"state":null,"started_at":null,"entry":null}],)"
      R"("sessions":2,"task":{"workload":"bench","since":"t3"}})";
  const std::vector<Row> rows = {
      {"first of two memberships of this computer, its activity",
       R"({"memberships":[)" + membership("dev-other", "active") + "," + membership("dev-me", "pending") + "," +
           membership("dev-me", "active") + "]}",
       R"({"devices":[{"id":"dev-other","activity":null},{"id":"dev-me","name":"laptop","activity":)" + busy_activity + "}]}",
       R"({"member_of":)" + membership_written("dev-me", "pending") + R"(,"activity":)" + busy_written + "}"},
      {"other devices only; ids compared exactly",
       R"({"memberships":[)" + membership("DEV-ME", "active") + "]}", R"({"devices":[{"id":"DEV-ME","activity":{}}]})",
       R"({"member_of":null,"activity":null})"},
      {"this computer without activity", R"({"memberships":[]})", R"({"devices":[{"id":"dev-me"}]})",
       R"({"member_of":null,"activity":null})"},
      {"an empty activity", R"({"memberships":[]})", R"({"devices":[{"id":"dev-me","activity":{}}]})",
       R"({"member_of":null,"activity":{"use":null,"jobs":[],"sessions":0,"task":null}})"},
      {"a use with only for",
       R"({"memberships":[)" + membership("dev-me", "active") + "]}",
       R"({"devices":[{"id":"dev-me","activity":{"use":{"for":"you"}}}]})",
       R"({"member_of":)" + membership_written("dev-me", "active") +
           R"(,"activity":{"use":{"for":"you","drune":null,"since":null,"until":null},"jobs":[],"sessions":0,"task":null}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.memberships(row.memberships);
    f.devices(row.devices);
    EXPECT_EQ(show(public_view(f.session, f.agent_status)), row.want);
    EXPECT_EQ(f.paths(), (std::vector<std::string>{"GET /api/v1/drune_memberships", "GET /api/v1/devices"}));
    EXPECT_EQ(f.service.requests()[1].header("authorization"), "Bearer tok");
  }
}

TEST(PublicView, Failures) {
  struct Row {
    const char* what;
    std::function<void(Fixture&)> setup;
    std::string want;
    size_t sent;
  };
  const std::string ok_memberships = R"({"memberships":[]})";
  const std::vector<Row> rows = {
      {"no token and no agent", [](Fixture& f) { f.store->token.reset(); f.device_id.reset(); },
       R"({"code":"unauthenticated","retry_ms":null,"status":401})", 0},
      {"no agent", [](Fixture& f) { f.device_id.reset(); }, R"({"code":"agent_silent","retry_ms":null,"status":0})", 0},
      {"memberships refused: devices not asked", [](Fixture& f) { f.memberships(R"({"error":"maintenance"})", 503); },
       R"({"code":"maintenance","retry_ms":null,"status":503})", 1},
      {"memberships without the key", [](Fixture& f) { f.memberships("{}"); },
       R"({"code":"bad_answer","retry_ms":null,"status":0})", 1},
      {"devices refused after the memberships were read",
       [&](Fixture& f) { f.memberships(ok_memberships); f.devices(R"({"error":"internal"})", 500); },
       R"({"code":"internal","retry_ms":null,"status":500})", 2},
      {"devices without the key", [&](Fixture& f) { f.memberships(ok_memberships); f.devices(R"({"items":[]})"); },
       R"({"code":"bad_answer","retry_ms":null,"status":0})", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    row.setup(f);
    EXPECT_EQ(show(public_view(f.session, f.agent_status)), row.want);
    EXPECT_EQ(f.service.requests().size(), row.sent);
  }
}

TEST(PublicMember, LendsAndTakesBack) {
  {
    SCOPED_TRACE("lend: the new membership, pending");
    Fixture f;
    f.service.route("PUT", "/api/v1/public_drunes/p-1/members/dev-me", [](const HttpRequest&) {
      return HttpResponse::json(200, R"({"memberships":[)" + membership("dev-other", "active") + "," +
                                         membership("dev-me", "pending") + "]}");
    });
    EXPECT_EQ(show(public_member(f.session, f.agent_status, "p-1", true)), membership_written("dev-me", "pending"));
    auto seen = f.service.requests();
    ASSERT_EQ(seen.size(), 1u);  // the reply is all that is read
    EXPECT_EQ(seen[0].body, R"({"terms":"free"})");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  }
  {
    SCOPED_TRACE("take back: no membership of this computer left");
    Fixture f;
    f.service.route("DELETE", "/api/v1/public_drunes/p-1/members/dev-me", [](const HttpRequest&) {
      return HttpResponse::json(200, R"({"memberships":[)" + membership("dev-other", "active") + "]}");
    });
    EXPECT_EQ(show(public_member(f.session, f.agent_status, "p-1", false)), "null");
    auto seen = f.service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "");
    EXPECT_EQ(seen[0].header("content-type"), "");
  }
}

TEST(PublicMember, Failures) {
  struct Row {
    const char* what;
    std::function<void(Fixture&)> setup;
    std::string drune_id;
    std::string want;
    bool sent;
  };
  auto none = [](Fixture&) {};
  const std::string bad_answer = R"({"code":"bad_answer","retry_ms":null,"status":0})";
  auto lend_reply = [](int status, std::string body) {
    return [status, body](Fixture& f) {
      f.service.route("PUT", "/api/v1/public_drunes/p-1/members/dev-me",
                      [status, body](const HttpRequest&) { return HttpResponse::json(status, body); });
    };
  };
  const std::vector<Row> rows = {
      {"no token", [](Fixture& f) { f.store->token.reset(); }, "p-1",
       R"({"code":"unauthenticated","retry_ms":null,"status":401})", false},
      {"no agent, before the id check", [](Fixture& f) { f.device_id.reset(); }, "a/b",
       R"({"code":"agent_silent","retry_ms":null,"status":0})", false},
      {"drune id with a slash", none, "a/b", bad_answer, false},
      {"drune id with an underscore", none, "a_b", bad_answer, false},
      {"empty drune id", none, "", bad_answer, false},
      {"a device id that fails its check", [](Fixture& f) { f.device_id = "dev me"; }, "p-1", bad_answer, false},
      {"refused", lend_reply(403, R"({"error":"not_approved"})"), "p-1",
       R"({"code":"not_approved","retry_ms":null,"status":403})", true},
      {"empty 2xx body", lend_reply(200, ""), "p-1", bad_answer, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    row.setup(f);
    EXPECT_EQ(show(public_member(f.session, f.agent_status, row.drune_id, true)), row.want);
    EXPECT_EQ(!f.service.requests().empty(), row.sent);
  }
}

}  // namespace
}  // namespace corvella_desktop::public_drunes
