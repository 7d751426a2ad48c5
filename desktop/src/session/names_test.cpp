#include "desktop/src/session/names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace corvella_desktop::session {
namespace {

TEST(MachineName, FromTheComputerName) {
  struct Row {
    std::string computer, want;
  };
  const std::vector<Row> rows = {
      {"tower", "tower"},
      {"  tower.lan.example.org\n", "tower"},
      {"Ann's Laptop", "Ann-s-Laptop"},
      {"\xc3\xa9t\xc3\xa9-box", "t--box"},
      {"b\xc3\xa9ta", "b-ta"},
      {"b\xe2\x82ta", "b-ta"},  // a broken character is one character too
      {"...", "my-computer"},
      {" \t ", "my-computer"},
      {"-_-_", "my-computer"},
      {"", "my-computer"},
      {"__x", "x"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {std::string(40, 'b'), std::string(40, 'b')},
      {std::string(39, 'c') + " d", std::string(39, 'c') + "-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.computer);
    EXPECT_EQ(agent_machine_name(row.computer), row.want);
  }
}

// Runs read_computer_name with a stand-in `hostname` (or none) alone on PATH.
class ComputerName : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("corvella-names-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", dir_.c_str(), 1);
    unsetenv("COMPUTERNAME");
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("COMPUTERNAME");
    std::filesystem::remove_all(dir_);
  }
  void hostname(const std::string& script) {
    auto path = dir_ / "hostname";
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    chmod(path.c_str(), 0755);
  }
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(ComputerName, FromHostnameThenTheEnvironment) {
  hostname("printf 'tower.lan\\n'");
  EXPECT_EQ(read_computer_name(), "tower.lan");
  hostname("printf ' box '; exit 3");
  EXPECT_EQ(read_computer_name(), "box");
  hostname("exit 1");
  setenv("COMPUTERNAME", " from env ", 1);
  EXPECT_EQ(read_computer_name(), " from env ");
  std::filesystem::remove(dir_ / "hostname");
  EXPECT_EQ(read_computer_name(), " from env ");
  unsetenv("COMPUTERNAME");
  EXPECT_EQ(read_computer_name(), "");
}

}  // namespace
}  // namespace corvella_desktop::session
