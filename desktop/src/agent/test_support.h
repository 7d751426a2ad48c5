// Helpers of the agent supervisor's tests: a scratch folder with an agent folder, stand-in agent
// programs written as small shell scripts, and a waiting helper for children.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "desktop/src/agent/agent.h"

namespace corvella_desktop::agent::testing {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root = fs::temp_directory_path() /
           ("agent-test-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    folder = root / "config" / "corvella";
  }
  ~Scratch() {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }

  // Writes an executable shell script named `name` into bin/ and gives its path.
  fs::path script(const std::string& name, const std::string& body, fs::perms mode = fs::perms::owner_all) const {
    fs::path p = root / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, mode);
    return p;
  }

  void enroll() const {
    fs::create_directories(folder);
    std::ofstream(folder / "agent.json") << "{}";
  }

  void write_control(const std::string& address, const std::string& token = "key-1") const {
    fs::create_directories(folder);
    std::ofstream(folder / "control.json")
        << R"({"address": ")" << address << R"(", "token": ")" << token << R"(", "pid": 4242})" << "\n";
  }

  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Waits (bounded) until `p` exists.
  static bool wait_for_file(const fs::path& p) {
    for (int i = 0; i < 2000; ++i) {
      if (fs::exists(p)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::shared_ptr<Agent> agent(fs::path program, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) const {
    auto client = ControlClient::build({limit});
    EXPECT_TRUE(client);
    return std::make_shared<Agent>(std::move(program), folder, EnvironmentPairs{}, *client);
  }

  fs::path root;
  fs::path folder;
};

// Waits until the agent's child has ended, without reaping it (the supervisor does that).
inline void wait_child_end(Agent& agent) {
  pid_t pid;
  {
    std::lock_guard lock(agent.child_mu);
    ASSERT_TRUE(agent.child);
    pid = agent.child->pid();
  }
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

}  // namespace corvella_desktop::agent::testing
