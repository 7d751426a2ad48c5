#include "agent/enroll/identity.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace corvella_agent::enroll {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvella-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(IdentityFile, SaveWritesTheStoredFormExactly) {
  fs::path path = dir_ / "new" / "deeper" / "agent.json";
  Identity id{"https://svc.example", "dev-1", "cvd_secret", "box \"one\"", ""};
  ASSERT_TRUE(save(path, id));
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"server\": \"https://svc.example\",\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"token\": \"cvd_secret\",\n"
            "  \"name\": \"box \\\"one\\\"\"\n"
            "}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir_ / "new"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "new" / "deeper"), 0700u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // Pinning a key later puts it after "name".
  id.manifest_key = "ab12";
  ASSERT_TRUE(save(path, id));
  EXPECT_EQ(slurp(path),
            "{\n"
            "  \"server\": \"https://svc.example\",\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"token\": \"cvd_secret\",\n"
            "  \"name\": \"box \\\"one\\\"\",\n"
            "  \"manifest_key\": \"ab12\"\n"
            "}");
  auto back = load(path);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->server, id.server);
  EXPECT_EQ(back->device_id, id.device_id);
  EXPECT_EQ(back->token, id.token);
  EXPECT_EQ(back->name, id.name);
  EXPECT_EQ(back->manifest_key, id.manifest_key);
}

TEST_F(IdentityFile, ExistingFolderKeepsItsMode) {
  fs::path folder = dir_ / "open";
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(save(folder / "agent.json", Identity{"https://s", "d", "cvd_t", "n", ""}));
  EXPECT_EQ(mode_of(folder), 0755u);
  EXPECT_EQ(mode_of(folder / "agent.json"), 0600u);
}

TEST_F(IdentityFile, PlantedSymlinkAtTmpIsNotFollowed) {
  fs::path path = dir_ / "agent.json";
  fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, path.string() + ".tmp");
  ASSERT_TRUE(save(path, Identity{"https://s", "d", "cvd_t", "n", ""}));
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_TRUE(load(path).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path.string() + ".tmp")));
}

TEST_F(IdentityFile, LoadRefusesWhatIsNoIdentity) {
  fs::path path = dir_ / "agent.json";
  const std::string not_identity = path.string() + " does not hold an identity; enroll again";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"complete", R"({"server":"https://s","device_id":"d","token":"cvd_t","name":"n","extra":1})", ""},
      {"empty device id", R"({"server":"https://s","device_id":"","token":"cvd_t"})", not_identity},
      {"no server", R"({"device_id":"d","token":"cvd_t"})", not_identity},
      {"no token at all", R"({"server":"https://s","device_id":"d","token":""})", not_identity},
      {"not json", "server=https://s", not_identity},
      {"an array", R"(["https://s","d","cvd_t"])", not_identity},
      {"a number where text belongs", R"({"server":"https://s","device_id":7,"token":"cvd_t"})",
       not_identity},
      {"token kept in a store this system lacks",
       R"({"server":"https://s","device_id":"d","token":"","token_kept":"ref","token_sealed":"x"})",
       path.string() + ": this identity was saved on another kind of system; enroll again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path) << c.text;
    auto got = load(path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->token, "cvd_t");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST_F(IdentityFile, LoadOfAMissingFileNamesThePath) {
  auto got = load(dir_ / "absent.json");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text.find((dir_ / "absent.json").string()), std::string::npos);
}

TEST_F(IdentityFile, RemoveDeletesOnlyTheIdentity) {
  fs::path path = dir_ / "agent.json";
  EXPECT_TRUE(enroll::remove(path.string())) << "a missing identity counts as removed";
  fs::create_symlink(dir_ / "nowhere.json", path);
  EXPECT_TRUE(enroll::remove(path.string())) << "a link that leads nowhere: nothing to remove";
  fs::remove(path);

  std::ofstream(path) << R"({"server":"https://s","device_id":"d","token":"","token_kept":"ref"})";
  std::ofstream(dir_ / "control.json") << "{}";
  std::ofstream(dir_ / "paused") << "";
  ASSERT_TRUE(enroll::remove(path.string()));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(dir_ / "control.json"));
  EXPECT_TRUE(fs::exists(dir_ / "paused"));
}

TEST_F(IdentityFile, DefaultPathFollowsTheConfigurationFolder) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  auto p = default_path();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (dir_ / "corvella" / "agent.json").string());
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  auto bad = default_path();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "path in $XDG_CONFIG_HOME is relative");
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace corvella_agent::enroll
