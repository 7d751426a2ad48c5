#include "desktop/src/lib/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace corvella_desktop::lib {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "corvella-autostart-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Autostart, EnableQueryDisableRoundTrip) {
  TempDir home;
  Autostart a((home.path / "config/autostart").string(), "Corvella", "/opt/Corvella/corvella-desktop");
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable().has_value());
  EXPECT_EQ(a.is_enabled(), true);
  EXPECT_EQ(a.entry_path(), (home.path / "config/autostart/Corvella.desktop").string());
  std::string text = read(a.entry_path());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Corvella\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=/opt/Corvella/corvella-desktop --hidden\n"), std::string::npos);
  ASSERT_TRUE(a.enable().has_value()) << "enabling twice is fine";
  ASSERT_TRUE(a.disable().has_value());
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.disable().has_value()) << "disabling what is off is fine";
  EXPECT_FALSE(fs::exists(a.entry_path() + ".tmp"));
}

TEST(Autostart, AFolderThatCannotBeWrittenGivesTheReason) {
  if (::geteuid() == 0) {
    // Root writes anywhere: make the folder's place a file instead.
    TempDir home;
    std::ofstream(home.path / "autostart") << "not a folder";
    Autostart a((home.path / "autostart").string(), "Corvella", "/usr/bin/corvella-desktop");
    auto got = a.enable();
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find("is not a folder"), std::string::npos) << got.error();
    auto query = a.is_enabled();
    ASSERT_TRUE(query.has_value());
    EXPECT_FALSE(*query);
    return;
  }
  TempDir home;
  fs::create_directories(home.path / "autostart");
  fs::permissions(home.path / "autostart", fs::perms::owner_read | fs::perms::owner_exec);
  Autostart a((home.path / "autostart").string(), "Corvella", "/usr/bin/corvella-desktop");
  auto got = a.enable();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("could not write"), std::string::npos) << got.error();
}

TEST(Autostart, ExecArgumentQuotesAndEscapes) {
  struct Case {
    const char* arg;
    const char* want;
  };
  const Case cases[] = {
      {"/usr/bin/corvella-desktop", "/usr/bin/corvella-desktop"},
      {"/home/a b/corvella-desktop", "\"/home/a b/corvella-desktop\""},
      {"/opt/$x/app", "\"/opt/\\\\$x/app\""},
      {"/opt/100%/app", "/opt/100%%/app"},
      {"/opt/\"q\"/app", "\"/opt/\\\\\"q\\\\\"/app\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(exec_argument(c.arg), c.want);
  }
}

TEST(Autostart, FolderFollowsXdgConfigHomeOnlyWhenAbsolute) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  std::string keep_xdg = old_xdg ? old_xdg : "", keep_home = old_home ? old_home : "";
  ::setenv("HOME", "/home/owner", 1);
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
  EXPECT_EQ(autostart_folder(), "/tmp/cfg/autostart");
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(autostart_folder(), "/home/owner/.config/autostart");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(autostart_folder(), "/home/owner/.config/autostart");
  ::unsetenv("HOME");
  EXPECT_FALSE(autostart_folder().has_value());
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", keep_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", keep_home.c_str(), 1);
}

}  // namespace
}  // namespace corvella_desktop::lib
