// The hardware screen's commands against the service double, with the agent's status answer given
// by the test.
#include "desktop/src/specs/specs.h"

#include <fstream>

#include <gtest/gtest.h>

#include "desktop/src/api/base_url.h"
#include "desktop/src/api/service.h"
#include "desktop/src/lib/panic.h"
#include "testing/double/account_devices.h"
#include "testing/double/double.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::specs {
namespace {

using corvella_testing::AccountDevicesDouble;
using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::MemoryStore;
using corvella_testing::ServiceDouble;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* bad_answer = R"({"code":"bad_answer","retry_ms":null,"status":0})";
constexpr const char* fleet =
    R"([{"id":"dev-0","name":"laptop"},)"
    R"({"id":"dev-1","name":"tower","approval":"approved","online":true,"compute_class":"b","hardware":{"gpus":[{"name":"RTX 4090"}]},"verification":{"flags":[{"code":"slow_disk"}]}},)"
    R"({"id":"dev-1","name":"second"}])";
constexpr const char* tower =
    R"({"id":"dev-1","name":"tower","approval":"approved","online":true,"compute_class":"b",)"
    R"("hardware":{"os":null,"os_version":null,"cpu":null,"memory_mb":null,"disk_free_mb":null,"disk_total_mb":null,"network_mbps":null,)"
    R"("gpus":[{"name":"RTX 4090","memory_mb":null,"driver":null}],"reported_at":null,"benchmark":null,"benchmarked_at":null},)"
    R"("verification":{"flags":[{"code":"slow_disk","severity":null}]}})";

records::Status status_of(std::string device_id) {
  records::Status s;
  s.version = "0.7.0";
  s.device_id = std::move(device_id);
  s.name = "tower";
  s.server = "https://svc.example";
  return s;
}

struct Fixture {
  ServiceDouble service;
  AccountDevicesDouble account{service, "tok"};
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  session::Session session{api::api_base_of(service.base_url()), quick_client(), store};
  std::optional<std::string> device_id = "dev-1";  // none: the agent does not answer
  int asked = 0;
  AgentStatus agent = [this]() -> std::optional<records::Status> {
    ++asked;
    if (!device_id) return std::nullopt;
    return status_of(*device_id);
  };

  Fixture() {
    store->token = "tok";
    account.add_device("dev-1");
    account.fleet(fleet);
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

TEST(Specs, ThisComputersEntryOfTheFleet) {
  struct Row {
    const char* what;
    std::string device_id;
    std::optional<std::string> fleet;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"first entry of the id", "dev-1", std::nullopt, tower},
      {"no entry", "dev-9", std::nullopt, "null"},
      {"an id unfit for a path is only compared", "dev_1", std::nullopt, "null"},
      {"empty list", "dev-1", "[]", "null"},
      {"entry without id", "dev-1", R"([{"name":"x"}])", bad_answer},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.device_id = row.device_id;
    if (row.fleet) f.account.fleet(*row.fleet);
    EXPECT_EQ(show(specs(f.session, f.agent)), row.want);
    EXPECT_EQ(f.log(), std::vector<std::string>{"GET /api/v1/fleet"});
  }
}

TEST(Specs, UnreadableOrRefusedFleet) {
  auto json = HttpResponse::json;
  const std::vector<std::pair<HttpResponse, std::string>> rows = {
      {json(200, ""), bad_answer},
      {json(200, R"({"machines":[]})"), bad_answer},
      {json(200, R"({"devices":[{"id":"dev-1"}]} trailing)"), bad_answer},
      {json(500, R"({"error":"maintenance","retry_ms":9000})"), R"({"code":"maintenance","retry_ms":9000,"status":500})"},
      {json(502, "<html>"), R"({"code":"bad_answer","retry_ms":null,"status":502})"},
  };
  for (const auto& [reply, want] : rows) {
    SCOPED_TRACE(reply.body);
    Fixture f;
    f.answer("GET", "/api/v1/fleet", reply);
    EXPECT_EQ(show(specs(f.session, f.agent)), want);
    EXPECT_EQ(show(retest(f.session, f.agent)), want);
  }
}

TEST(Specs, SignInAndAgentComeFirst) {
  for (auto command : {&specs, &retest}) {
    Fixture f;
    f.store->token.reset();
    EXPECT_EQ(show(command(f.session, f.agent)), R"({"code":"unauthenticated","retry_ms":null,"status":401})");
    f.store->token = "tok";
    f.store->fail_get = true;
    EXPECT_EQ(show(command(f.session, f.agent)), R"({"code":"credential_store","retry_ms":null,"status":0})");
    EXPECT_EQ(f.asked, 0);
    f.store->fail_get = false;
    f.device_id.reset();
    EXPECT_EQ(show(command(f.session, f.agent)), R"({"code":"agent_silent","retry_ms":null,"status":0})");
    EXPECT_EQ(f.asked, 1);
    EXPECT_TRUE(f.service.requests().empty());
  }
}

TEST(Retest, AsksThenReadsTheFleet) {
  Fixture f;
  EXPECT_EQ(show(retest(f.session, f.agent)), tower);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"POST /api/v1/devices/dev-1/retest", "GET /api/v1/fleet"}));
  EXPECT_EQ(f.service.requests()[0].body, "");
  EXPECT_EQ(f.account.retests(), std::vector<std::string>{"dev-1"});
}

TEST(Retest, DeviceIdMustFitThePath) {
  for (std::string id : {std::string("dev_1"), std::string("dev/1"), std::string(65, 'a'), std::string()}) {
    SCOPED_TRACE(id);
    Fixture f;
    f.device_id = id;
    EXPECT_EQ(show(retest(f.session, f.agent)), bad_answer);
    EXPECT_TRUE(f.service.requests().empty());
  }
  Fixture f;
  f.device_id = std::string(64, 'a');
  f.account.add_device(*f.device_id);
  EXPECT_EQ(show(retest(f.session, f.agent)), "null");
}

TEST(Retest, ItsReplyDecidesWhetherTheFleetIsRead) {
  struct Row {
    const char* what;
    HttpResponse reply;
    std::string want;
    size_t requests;
  };
  auto json = HttpResponse::json;
  const std::vector<Row> rows = {
      {"empty body", json(202, ""), bad_answer, 1},
      {"not the reply", json(200, R"({"approval":"pending"})"), bad_answer, 1},
      {"device without approval", json(200, R"({"device":{}})"), tower, 2},
      {"device with more keys", json(200, R"({"device":{"approval":"pending","id":"dev-1"},"queued":true})"), tower, 2},
      {"refused", json(429, R"({"error":"too_soon","retry_ms":60000})"), R"({"code":"too_soon","retry_ms":60000,"status":429})", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.answer("POST", "/api/v1/devices/dev-1/retest", row.reply);
    EXPECT_EQ(show(retest(f.session, f.agent)), row.want);
    EXPECT_EQ(f.service.requests().size(), row.requests);
  }
}

TEST(TestComputer, SortsTheOutcome) {
  struct Row {
    const char* what;
    std::expected<records::RawJson, std::string> outcome;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"result", records::RawJson{R"({"tflops":81.50,"boxed":"no"})"},
       R"({"result":{"tflops":81.50,"boxed":"no"},"why":null,"detail":null})"},
      {"null result", records::RawJson{}, R"({"result":null,"why":null,"detail":null})"},
      {"no cuda", std::unexpected(std::string("PyTorch sees no CUDA accelerator")),
       R"({"result":null,"why":"no_card","detail":null})"},
      {"no torch", std::unexpected(std::string("PyTorch is not installed for this Python")),
       R"({"result":null,"why":"no_torch","detail":null})"},
      {"python before cuda", std::unexpected(std::string("no cuda, and No Python either")),
       R"({"result":null,"why":"no_python","detail":null})"},
      {"not started", std::unexpected(std::string("the agent could not be started: Permission denied")),
       R"({"result":null,"why":"no_agent","detail":null})"},
      {"other", std::unexpected(std::string("the test did not run")),
       R"({"result":null,"why":"failed","detail":"the test did not run"})"},
  };
  fs::path program = fs::path(testing::TempDir()) / "specs-agent";
  std::ofstream(program) << "#!/bin/sh\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(show(test_computer(program, [&] { return row.outcome; })), row.want);
  }
}

TEST(TestComputer, ARunThatBreaksOffIsAPanic) {
  fs::path program = fs::path(testing::TempDir()) / "specs-agent";
  std::ofstream(program) << "#!/bin/sh\n";
  std::vector<std::string> panics;
  lib::PanicHook before = lib::current_panic_hook();
  lib::set_panic_hook([&](const lib::Panic& p) { panics.push_back(p.message.value_or("(none)")); });
  auto answer = test_computer(program, []() -> std::expected<records::RawJson, std::string> {
    throw std::runtime_error("broke off");
  });
  lib::set_panic_hook(before);
  EXPECT_EQ(show(answer), R"({"code":"agent_silent","retry_ms":null,"status":0})");
  EXPECT_EQ(panics, std::vector<std::string>{"broke off"});
}

TEST(TestComputer, NeedsTheProgramFile) {
  fs::path dir = fs::path(testing::TempDir()) / "specs-folder";
  fs::create_directories(dir);
  for (const fs::path& program : {dir, dir / "missing", fs::path("corvella-agent-nowhere")}) {
    SCOPED_TRACE(program);
    int runs = 0;
    EXPECT_EQ(show(test_computer(program, [&]() -> std::expected<records::RawJson, std::string> {
                ++runs;
                return records::RawJson{"1"};
              })),
              R"({"code":"no_agent","retry_ms":null,"status":0})");
    EXPECT_EQ(runs, 0);
  }
}

}  // namespace
}  // namespace corvella_desktop::specs
