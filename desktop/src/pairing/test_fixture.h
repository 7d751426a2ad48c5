// What the pairing and uninstall tests share: a scratch home with its own XDG folders, the service
// double with the account's drunes and devices, a token store in memory, the Session, an Agent for
// a chosen program, stand-in agent programs as shell scripts, and a stand-in control API (a
// loopback server answering GET /v1/status, named by control.json).
#pragma once

#include <chrono>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/src/agent/agent.h"
#include "desktop/src/api/base_url.h"
#include "desktop/src/records/records.h"
#include "desktop/src/session/session.h"
#include "testing/double/account_devices.h"
#include "testing/double/double.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::pairing::testing {

namespace fs = std::filesystem;
using corvella_testing::AccountDevicesDouble;
using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::MemoryStore;
using corvella_testing::ServiceDouble;

inline constexpr std::string_view identifier = "app.corvella.desktop";

// Sets an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) setenv(name_.c_str(), value->c_str(), 1); else unsetenv(name_.c_str());
  }
  ~EnvGuard() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1); else unsetenv(name_.c_str());
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline fs::path scratch_root() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fs::temp_directory_path() / ("pairing-" + std::to_string(getpid()) + "-" + info->test_suite_name() + "-" +
                                      info->name());
}

struct Home {
  fs::path root = scratch_root();
  fs::path config = root / "config";
  fs::path data = root / "data";
  fs::path cache = root / "cache";
  fs::path agent_folder = config / "corvella";
  fs::path settings = data / identifier / "settings.json";
  bool made = [this] {
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    return true;
  }();
  EnvGuard home{"HOME", (root / "home").string()};
  EnvGuard xdg_config{"XDG_CONFIG_HOME", config.string()};
  EnvGuard xdg_data{"XDG_DATA_HOME", data.string()};
  EnvGuard xdg_cache{"XDG_CACHE_HOME", cache.string()};
  EnvGuard appimage{"APPIMAGE", std::nullopt};

  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // An executable shell script in bin/.
  fs::path script(const std::string& name, const std::string& body) const {
    fs::path p = root / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  fs::path file(const fs::path& p, const std::string& text = "x") const {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }
  void enroll() const { file(agent_folder / "agent.json", "{}"); }
  bool enrolled() const { return fs::exists(agent_folder / "agent.json"); }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// A stand-in agent: enroll writes agent.json, forget removes it, connect waits to be stopped.
inline std::string standin_agent_body() {
  return R"(folder="$XDG_CONFIG_HOME/corvella"
case "$1" in
  enroll) mkdir -p "$folder" && echo '{}' > "$folder/agent.json" ;;
  forget) rm -f "$folder/agent.json" && echo "this machine's identity is removed" ;;
  connect) exec sleep 600 ;;
esac)";
}

struct Fixture {
  Home home;
  ServiceDouble service;
  AccountDevicesDouble account{service, "tok"};
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  session::Session session{api::api_base_of(service.base_url()), quick_client(), store};
  // The stand-in control API of an agent that runs: its status names `device_id`.
  ServiceDouble control;
  std::string device_id = "dev-1";
  std::shared_ptr<agent::Agent> agent;

  Fixture() {
    store->token = "tok";
    control.route("GET", "/v1/status", [this](const HttpRequest& r) {
      if (r.header("authorization") != "Bearer key-1") return HttpResponse::json(401, R"({"error":"no"})");
      return HttpResponse::json(200, R"({"version":"0.7.0","device_id":")" + device_id +
                                         R"(","name":"tower","server":"s","connected":true,"paused":false,"can_run_jobs":false,"models":[]})");
    });
  }
  ~Fixture() { agent.reset(); }  // stops any child before the scratch folder goes

  static std::shared_ptr<api::Client> quick_client() {
    api::Client::Options options;
    options.total_limit = std::chrono::seconds(5);
    return api::Client::build(options).value();
  }
  agent::Agent& make_agent(fs::path program) {
    auto client = agent::ControlClient::build({std::chrono::milliseconds(3000)});
    EXPECT_TRUE(client);
    agent = std::make_shared<agent::Agent>(std::move(program), home.agent_folder,
                                           agent::agent_environment(home.config, home.data, std::nullopt), *client);
    return *agent;
  }
  agent::Agent& standin_agent() { return make_agent(home.script("corvella-agent", standin_agent_body())); }
  // control.json leading to the stand-in control API.
  void answer_status() const {
    home.file(home.agent_folder / "control.json",
              R"({"address":"127.0.0.1:)" + std::to_string(control.port()) + R"(","token":"key-1","pid":1})");
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

template <class T>
std::string show(const session::Result<T>& r) {
  if (!r) return records::write(r.error());
  if constexpr (std::is_same_v<T, std::monostate>) return "null";
  else return records::write(*r);
}

}  // namespace corvella_desktop::pairing::testing
