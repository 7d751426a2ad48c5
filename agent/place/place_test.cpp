#include "agent/place/place.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>

namespace corvella_agent::place {
namespace {

// Sets or unsets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Place, ConfigurationFolderRules) {
  struct Case {
    const char* what;
    std::optional<std::string> xdg, home;
    std::string dir_or_error;
    bool ok;
  };
  const Case cases[] = {
      {"xdg wins", "/x/conf", "/home/u", "/x/conf", true},
      {"empty xdg falls back to home", "", "/home/u", "/home/u/.config", true},
      {"unset xdg falls back to home", std::nullopt, "/root", "/root/.config", true},
      {"relative xdg is refused, home not tried", "rel/conf", "/home/u",
       "path in $XDG_CONFIG_HOME is relative", false},
      {"neither", std::nullopt, std::nullopt, "neither $XDG_CONFIG_HOME nor $HOME are defined", false},
      {"both empty", "", "", "neither $XDG_CONFIG_HOME nor $HOME are defined", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    auto dir = config_dir();
    ASSERT_EQ(dir.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*dir, c.dir_or_error);
      EXPECT_EQ(place::home(), c.dir_or_error + "/corvella");
    } else {
      EXPECT_EQ(dir.error().text, c.dir_or_error);
      EXPECT_EQ(place::home(), "");
    }
  }
}

TEST(Place, FixedPlaces) {
  EXPECT_EQ(models_file(), "/etc/corvella-device/models.json");
  EXPECT_EQ(models_dir(), "/var/lib/corvella-device/models");
}

TEST(Place, RuntimeBesideTheProgram) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/corvella-place-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  std::string program = (dir / "corvella-agent").string();

  EXPECT_EQ(runtime_beside(program), "") << "no llama-server there";
  fs::create_directory(dir / "llama-server");
  EXPECT_EQ(runtime_beside(program), "") << "a folder is not the runtime";
  fs::remove(dir / "llama-server");
  std::ofstream(dir / "llama-server") << "#!/bin/sh\n";
  EXPECT_EQ(runtime_beside(program), (dir / "llama-server").string());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvella_agent::place
