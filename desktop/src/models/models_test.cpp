#include "desktop/src/models/models.h"

#include <gtest/gtest.h>

#include "desktop/src/api/base_url.h"
#include "desktop/src/api/service.h"
#include "testing/double/double.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::models {
namespace {

using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::MemoryStore;
using corvella_testing::ServiceDouble;
using namespace std::chrono_literals;

const std::string hosting_path = "/api/v1/drunes/d-1/hosting";
const std::string served_path = "/api/v1/drunes/d-1/models";
const std::string order_path = "/api/v1/drunes/d-1/devices/dev-me/models/qwen2.5:7b";

const std::string catalogue =
    R"([{"name":"qwen2.5:7b","title":"Qwen 2.5","about":"chat","licence":"apache-2.0","parameters":"7B",)"
    R"("min_vram_mb":6000,"size_bytes":4700000000}])";
const std::string other_machine =
    R"({"device_id":"dev-other","name":"box","online":true,"can_host":true,"vram_total_mb":null,)"
    R"("disk_free_mb":1,"hosting":[]})";
const std::string my_machine =
    R"({"device_id":"dev-me","name":"laptop","online":true,"can_host":true,"vram_total_mb":8192,)"
    R"("disk_free_mb":50000,"hosting":[{"name":"qwen2.5:7b","state":"downloading","done_bytes":10,)"
    R"("total_bytes":100,"detail":null}]})";
const std::string my_machine_again =
    R"({"device_id":"dev-me","name":"second","online":false,"can_host":false,"hosting":[]})";
const std::string served = R"({"models":[{"name":"qwen2.5:7b","machines":["dev-other"]}],"extra":1})";

struct Fixture {
  ServiceDouble service;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  session::Session session{api::api_base_of(service.base_url()), api::Client::build().value(), store};
  std::optional<records::Drune> saved = records::Drune{"d-1", "Home"};
  std::optional<std::string> device_id = "dev-me";
  int status_asks = 0;
  SavedDrune saved_drune = [this]() -> Result<records::Drune> {
    if (!saved) return std::unexpected(records::command_error("no_drune"));
    return *saved;
  };
  AgentStatus agent_status = [this]() -> std::optional<records::Status> {
    ++status_asks;
    if (!device_id) return std::nullopt;
    records::Status s;
    s.device_id = *device_id;
    return s;
  };

  Fixture() {
    store->token = "tok";
    service.route("GET", hosting_path, [](const HttpRequest&) {
      return HttpResponse::json(
          200, R"({"machines":[)" + other_machine + "," + my_machine + "," + my_machine_again + R"(],"catalogue":)" +
                   catalogue + "}");
    });
    service.route("GET", served_path, [](const HttpRequest&) { return HttpResponse::json(200, served); });
    service.route("PUT", order_path, [](const HttpRequest&) { return HttpResponse::json(200, R"({"state":"queued"})"); });
    service.route("DELETE", order_path, [](const HttpRequest&) { return HttpResponse::json(204, ""); });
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

const std::string full_view = R"({"catalogue":)" + catalogue + R"(,"this":)" + my_machine +
                              R"(,"served":[{"name":"qwen2.5:7b","machines":["dev-other"]}]})";

TEST(ModelsView, AnswersCatalogueThisComputerAndServedModels) {
  Fixture f;
  EXPECT_EQ(show(models(f.session, f.saved_drune, f.agent_status)), full_view);
  EXPECT_EQ(f.paths(), (std::vector<std::string>{"GET " + hosting_path, "GET " + served_path}));
  EXPECT_EQ(f.service.requests()[0].header("authorization"), "Bearer tok");
}

TEST(ModelsView, WithoutTheAgentOrThisComputerThisIsNull) {
  const std::string no_this = R"({"catalogue":)" + catalogue +
                              R"(,"this":null,"served":[{"name":"qwen2.5:7b","machines":["dev-other"]}]})";
  {
    Fixture f;
    f.device_id.reset();
    EXPECT_EQ(show(models(f.session, f.saved_drune, f.agent_status)), no_this);
  }
  {
    Fixture f;
    f.device_id = "DEV-ME";  // ids are compared byte for byte
    EXPECT_EQ(show(models(f.session, f.saved_drune, f.agent_status)), no_this);
  }
}

TEST(ModelsView, UnreadableRepliesAndRefusals) {
  struct Row {
    const char* what;
    std::string hosting_status_body;  // "status body"
    std::string served_body;
    std::string want;
  };
  auto hosting_ok = R"({"catalogue":[],"machines":[]})";
  const std::vector<Row> rows = {
      {"no catalogue", R"({"machines":[]})", served, R"({"code":"bad_answer","retry_ms":null,"status":0})"},
      {"no machines", R"({"catalogue":[]})", served, R"({"code":"bad_answer","retry_ms":null,"status":0})"},
      {"empty body", "", served, R"({"code":"bad_answer","retry_ms":null,"status":0})"},
      {"array form", R"([[],[]])", served, R"({"catalogue":[],"this":null,"served":[{"name":"qwen2.5:7b","machines":["dev-other"]}]})"},
      {"served without models", hosting_ok, R"({"served":[]})", R"({"code":"bad_answer","retry_ms":null,"status":0})"},
      {"served with text after it", hosting_ok, R"({"models":[]} x)", R"({"code":"bad_answer","retry_ms":null,"status":0})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.service.route("GET", hosting_path, [&](const HttpRequest&) { return HttpResponse::json(200, row.hosting_status_body); });
    f.service.route("GET", served_path, [&](const HttpRequest&) { return HttpResponse::json(200, row.served_body); });
    EXPECT_EQ(show(models(f.session, f.saved_drune, f.agent_status)), row.want);
  }
  {
    SCOPED_TRACE("the hosting read refused: the models are not asked");
    Fixture f;
    f.service.route("GET", hosting_path, [](const HttpRequest&) {
      return HttpResponse::json(403, R"({"error":"not_member","retry_ms":20})");
    });
    EXPECT_EQ(show(models(f.session, f.saved_drune, f.agent_status)), R"({"code":"not_member","retry_ms":20,"status":403})");
    EXPECT_EQ(f.paths(), std::vector<std::string>{"GET " + hosting_path});
  }
}

TEST(ModelsView, RefusesBeforeAsking) {
  struct Row {
    const char* what;
    std::function<void(Fixture&)> setup;
    std::string want;
    int status_asks;
  };
  const std::vector<Row> rows = {
      {"no token", [](Fixture& f) { f.store->token.reset(); }, R"({"code":"unauthenticated","retry_ms":null,"status":401})", 0},
      {"keyring", [](Fixture& f) { f.store->fail_get = true; }, R"({"code":"credential_store","retry_ms":null,"status":0})", 0},
      {"no remembered drune", [](Fixture& f) { f.saved.reset(); }, R"({"code":"no_drune","retry_ms":null,"status":0})", 0},
      {"a drune id that fails its check", [](Fixture& f) { f.saved->id = "../x"; }, R"({"code":"bad_answer","retry_ms":null,"status":0})", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    row.setup(f);
    EXPECT_EQ(show(models(f.session, f.saved_drune, f.agent_status)), row.want);
    EXPECT_EQ(f.status_asks, row.status_asks);
    EXPECT_TRUE(f.service.requests().empty());
  }
}

TEST(ModelOrder, PlacesTheOrderThenReadsTheView) {
  for (bool install : {true, false}) {
    SCOPED_TRACE(install);
    Fixture f;
    EXPECT_EQ(show(order_model(f.session, f.saved_drune, f.agent_status, "qwen2.5:7b", install)), full_view);
    std::string method = install ? "PUT" : "DELETE";
    EXPECT_EQ(f.paths(), (std::vector<std::string>{method + " " + order_path, "GET " + hosting_path, "GET " + served_path}));
    EXPECT_EQ(f.service.requests()[0].body, "");
    EXPECT_EQ(f.service.requests()[0].header("authorization"), "Bearer tok");
  }
}

TEST(ModelOrder, RefusesBeforeSending) {
  struct Row {
    const char* what;
    std::function<void(Fixture&)> setup;
    std::string model;
    std::string code;
  };
  const std::vector<Row> rows = {
      {"no remembered drune, before the agent", [](Fixture& f) { f.saved.reset(); f.device_id.reset(); }, "m", "no_drune"},
      {"no agent status", [](Fixture& f) { f.device_id.reset(); }, "qwen2.5:7b", "agent_silent"},
      {"a bad drune id before a bad model", [](Fixture& f) { f.saved->id = "d_1"; }, "..", "bad_answer"},
      {"a bad device id", [](Fixture& f) { f.device_id = "dev/me"; }, "m", "bad_answer"},
      {"model ..", [](Fixture&) {}, "..", "bad_answer"},
      {"model .", [](Fixture&) {}, ".", "bad_answer"},
      {"model of 101 bytes", [](Fixture&) {}, std::string(101, 'q'), "bad_answer"},
      {"model with a space", [](Fixture&) {}, "qwen 7b", "bad_answer"},
      {"model with a slash", [](Fixture&) {}, "org/qwen", "bad_answer"},
      {"empty model", [](Fixture&) {}, "", "bad_answer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    row.setup(f);
    auto r = order_model(f.session, f.saved_drune, f.agent_status, row.model, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), records::command_error(row.code));
    EXPECT_TRUE(f.service.requests().empty());
  }
  {
    SCOPED_TRACE("a model of 100 bytes is sent");
    Fixture f;
    (void)order_model(f.session, f.saved_drune, f.agent_status, std::string(100, 'q'), true);
    ASSERT_FALSE(f.service.requests().empty());
    EXPECT_EQ(f.service.requests()[0].path, "/api/v1/drunes/d-1/devices/dev-me/models/" + std::string(100, 'q'));
  }
}

TEST(ModelOrder, RepliesToTheOrder) {
  {
    SCOPED_TRACE("refused: the view is not read");
    Fixture f;
    f.service.route("PUT", order_path, [](const HttpRequest&) { return HttpResponse::json(409, R"({"error":"too_many"})"); });
    EXPECT_EQ(show(order_model(f.session, f.saved_drune, f.agent_status, "qwen2.5:7b", true)),
              R"({"code":"too_many","retry_ms":null,"status":409})");
    EXPECT_EQ(f.paths(), std::vector<std::string>{"PUT " + order_path});
  }
  {
    SCOPED_TRACE("a 2xx reply that is not JSON, though the order was taken");
    Fixture f;
    f.service.route("PUT", order_path, [](const HttpRequest&) { return HttpResponse::text(200, "queued"); });
    EXPECT_EQ(show(order_model(f.session, f.saved_drune, f.agent_status, "qwen2.5:7b", true)),
              R"({"code":"bad_answer","retry_ms":null,"status":0})");
  }
  {
    SCOPED_TRACE("the view read after a placed order fails");
    Fixture f;
    f.service.route("GET", served_path, [](const HttpRequest&) { return HttpResponse::json(500, R"({"error":"internal"})"); });
    EXPECT_EQ(show(order_model(f.session, f.saved_drune, f.agent_status, "qwen2.5:7b", false)),
              R"({"code":"internal","retry_ms":null,"status":500})");
    EXPECT_EQ(f.service.requests_to(order_path).size(), 1u);
  }
}

// The order's own time limit (90 s in the program): a service that does not answer in time gives
// network.
TEST(ModelOrder, TimeLimitOfTheOrder) {
  Fixture f;
  f.service.route("PUT", order_path, [](const HttpRequest&) {
    HttpResponse r = HttpResponse::json(200, "{}");
    r.delay_before_headers = 5s;
    return r;
  });
  auto r = order_model(f.session, f.saved_drune, f.agent_status, "qwen2.5:7b", true, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), records::command_error("network"));
  EXPECT_TRUE(f.service.requests_to(hosting_path).empty());
}

}  // namespace
}  // namespace corvella_desktop::models
