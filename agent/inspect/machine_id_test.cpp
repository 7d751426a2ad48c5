#include "agent/inspect/machine_id.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace corvella_agent::inspect {
namespace {

namespace fs = std::filesystem;


class MachineId : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvella-mid-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(MachineId, FirstFileWithTextWins) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string hashed = sha256_hex(id);
  ASSERT_EQ(hashed.size(), 64u);
  struct Case {
    const char* what;
    std::string first, second;  // "-" = no such file
    std::string want;
  };
  const Case cases[] = {
      {"line feed is not part of the id", id + "\n", "-", hashed},
      {"blank first file falls back", " \n\t", id, hashed},
      {"missing first file falls back", "-", "  " + id + "  \n", hashed},
      {"nothing anywhere", "-", "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string a = c.first == "-" ? (dir_ / "none-a").string() : put("a", c.first);
    std::string b = c.second == "-" ? (dir_ / "none-b").string() : put("b", c.second);
    EXPECT_EQ(machine_id({a, b}), c.want);
    fs::remove(dir_ / "a");
    fs::remove(dir_ / "b");
  }
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_machine_id("  \n"), "");
  EXPECT_EQ(hash_machine_id(" abc\n"), sha256_hex("abc"));
}

}  // namespace
}  // namespace corvella_agent::inspect
