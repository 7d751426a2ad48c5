// The fleet commands through the dispatcher, with this computer learned from a stand-in agent's
// control API: the page's argument names, the written answers, and when the agent is asked.
#include "desktop/src/fleet/bodies.h"

#include <unistd.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "desktop/src/api/base_url.h"
#include "desktop/src/rules/settings.h"
#include "testing/double/double.h"
#include "testing/double/fleet.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::fleet {
namespace {

using corvella_testing::FleetDouble;
using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::ServiceDouble;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class InlineQueue : public lib::GuiQueue {
 public:
  void post(std::function<void()> fn) override { fn(); }
};

struct Fixture {
  ServiceDouble service;
  FleetDouble fleet{service, "tok-1"};
  ServiceDouble agent_api;  // the agent's control API on 127.0.0.1
  std::string status = R"({"version":"0.2.0","device_id":"v-this","name":"rig","server":"s","connected":true,)"
                       R"("paused":false,"can_run_jobs":false})";
  fs::path root = fs::temp_directory_path() / ("fleet-bodies-" + std::to_string(getpid()));
  fs::path folder = root / "corvella";
  std::shared_ptr<corvella_testing::MemoryStore> store = std::make_shared<corvella_testing::MemoryStore>();
  lib::ManagedState state;
  lib::TaskPool pool;
  InlineQueue gui;
  lib::Dispatcher dispatcher{pool, gui};

  Fixture() {
    fs::remove_all(root);
    fs::create_directories(folder);
    store->token = "tok-1";
    fleet.add_device("v-this", "rig");
    fleet.add_drune("d1", "Home");
    agent_api.route("GET", "/v1/status", [this](const HttpRequest& r) {
      if (r.header("authorization") != "Bearer key-1") return HttpResponse::json(401, R"({"error":"unauthorized"})");
      return HttpResponse::json(200, status + "\n");
    });
    std::ofstream(folder / "control.json")
        << R"({"address":"127.0.0.1:)" << agent_api.port() << R"(","token":"key-1","pid":1})";

    api::Client::Options options;
    options.connect_limit = 2s;
    options.total_limit = 2s;
    state.manage(std::make_shared<session::Session>(api::api_base_of(service.base_url()),
                                                    api::Client::build(options).value(), store));
    state.manage(std::make_shared<agent::Agent>(root / "no-agent", folder, agent::EnvironmentPairs{},
                                                agent::ControlClient::build({std::chrono::milliseconds(2000)}).value()));
    state.manage(std::make_shared<rules::SettingsFile>(rules::SettingsFile{root / "data" / "settings.json"}));
    register_fleet_bodies(dispatcher, state);
  }
  ~Fixture() {
    service.stop();  // no handler of the fleet's runs once it is gone
    fs::remove_all(root);
  }

  void enroll() { std::ofstream(folder / "agent.json") << "{}"; }
  size_t status_asks() const { return agent_api.requests_to("/v1/status").size(); }

  // "ok TEXT" or "error TEXT".
  std::string call(std::string_view name, const json& args) {
    std::promise<std::string> done;
    dispatcher.dispatch(name, args, nullptr, [&](lib::Outcome o) {
      done.set_value(o ? "ok " + o->text : "error " + o.error().text);
    });
    return done.get_future().get();
  }
};

TEST(ThisDeviceId, OnlyAnEnrolledAnsweringAgentNamesThisComputer) {
  Fixture f;
  auto agent = f.state.get<agent::Agent>();
  EXPECT_EQ(this_device_id(*agent), std::nullopt);
  EXPECT_EQ(f.status_asks(), 0u);  // not enrolled: the agent is not asked

  f.enroll();
  EXPECT_EQ(this_device_id(*agent), "v-this");
  EXPECT_EQ(f.status_asks(), 1u);

  f.status = R"({"version":"0.2.0","name":"rig"})";  // no device id: unreadable
  EXPECT_EQ(this_device_id(*agent), std::nullopt);
  fs::remove(f.folder / "control.json");
  EXPECT_EQ(this_device_id(*agent), std::nullopt);
  std::ofstream(f.folder / "control.json") << R"({"address":"localhost:)" << f.agent_api.port() << R"(","token":"key-1"})";
  EXPECT_EQ(this_device_id(*agent), std::nullopt);
  EXPECT_EQ(f.status_asks(), 2u);
}

TEST(FleetBodies, ReadThePagesArgumentsAndAnswerTheViews) {
  Fixture f;
  f.enroll();
  EXPECT_EQ(f.call("drune_member", {{"druneId", "d1"}, {"deviceId", "v-this"}, {"add", true}}),
            R"(ok {"drunes":[{"id":"d1","name":"Home","public":false,"machines":[{"kind":"own","name":"rig",)"
            R"("ready":true,"not_ready":null,"device_id":"v-this","lease_id":null}]}],"this_device":"v-this"})");
  EXPECT_EQ(f.status_asks(), 1u);
  auto settings = f.state.get<rules::SettingsFile>()->path;
  EXPECT_EQ(records::write(rules::load_settings(settings).drune), R"({"id":"d1","name":"Home"})");

  std::string renamed = f.call("drune_rename", {{"druneId", "d1"}, {"name", " Cellar "}});
  EXPECT_TRUE(renamed.starts_with(R"(ok {"drunes":[{"id":"d1","name":"Cellar",)")) << renamed;
  EXPECT_EQ(records::write(rules::load_settings(settings).drune), R"({"id":"d1","name":"Cellar"})");
  EXPECT_EQ(f.call("drune_delete", {{"druneId", "d1"}}), R"(ok {"drunes":[],"this_device":"v-this"})");
  EXPECT_EQ(records::write(rules::load_settings(settings).drune), "null");
  EXPECT_EQ(f.call("drune_create", {{"name", "Lab"}}),
            R"(ok {"drunes":[{"id":"d-new-1","name":"Lab","public":false,"machines":[]}],"this_device":"v-this"})");
  EXPECT_EQ(f.call("drunes_view", json::object()),
            R"(ok {"drunes":[{"id":"d-new-1","name":"Lab","public":false,"machines":[]}],"this_device":"v-this"})");

  EXPECT_EQ(f.call("device_remove", {{"deviceId", "v-this"}}), R"(error {"code":"this_computer","retry_ms":null,"status":0})");
  EXPECT_EQ(f.call("device_rename", {{"deviceId", "v-this"}, {"name", "Big rig"}}),
            R"(ok {"devices":[{"id":"v-this","kind":"computer","name":"Big rig","platform":null,"approval":null,)"
            R"("online":false,"state":null,"last_seen_at":null}],"this_device":"v-this"})");
  std::string devices = f.call("devices_view", json::object());
  EXPECT_TRUE(devices.starts_with(R"(ok {"devices":[{"id":"v-this",)")) << devices;

  const size_t asked = f.status_asks();
  EXPECT_EQ(f.call("enrollment_codes", {{"count", 2}}),
            R"(ok [{"code":"CODE-2","expires_at":"2026-12-18T00:00:00Z"},{"code":"CODE-3","expires_at":"2026-12-18T00:00:00Z"}])");
  EXPECT_EQ(f.call("enrollment_codes", {{"count", 11}}), R"(error {"code":"invalid","retry_ms":null,"status":0})");
  EXPECT_EQ(f.status_asks(), asked);  // codes never ask the agent
  // Counts outside 8 bits never reach the command.
  for (const json& count : {json(256), json(-1), json(2.5), json("2"), json(nullptr)}) {
    std::string refused = f.call("enrollment_codes", {{"count", count}});
    EXPECT_TRUE(refused.starts_with("error \"invalid args `count` for command `enrollment_codes`")) << refused;
  }
  EXPECT_EQ(f.fleet.code_counts(), (std::vector<int>{2}));
}

}  // namespace
}  // namespace corvella_desktop::fleet
