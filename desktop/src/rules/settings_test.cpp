#include "desktop/src/rules/settings.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace corvella_desktop::rules {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("settings-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "app" / "settings.json";
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  void put(const std::string& text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string contents() {
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path dir_;
  fs::path path_;
};

Settings remembered(std::string id, std::string name) {
  Settings s;
  s.drune = Drune{std::move(id), std::move(name)};
  return s;
}

constexpr std::string_view all_defaults_text = R"({
  "drune": null,
  "rules": {
    "paused_by_hand": false,
    "only_idle": false,
    "idle_minutes": 5,
    "only_mains": false,
    "only_hours": false,
    "from_minute": 1320,
    "to_minute": 420
  },
  "no_crash_reports": false
})";

TEST_F(SettingsFileTest, MissingFileReadsAsDefaultsAndFirstSaveCreatesFolders) {
  path_ = dir_ / "a" / "b" / "settings.json";
  Settings loaded = load_settings(path_);
  EXPECT_FALSE(loaded.drune);
  EXPECT_EQ(loaded.rules, Rules{});
  EXPECT_FALSE(loaded.no_crash_reports);

  ASSERT_TRUE(save_settings(path_, loaded));
  EXPECT_EQ(contents(), all_defaults_text);
}

TEST_F(SettingsFileTest, WritesIndentedJsonWithTheDruneOnItsOwnLines) {
  Settings s = remembered("d-1", "Caf\xc3\xa9 \"north\"\n");
  s.rules.only_idle = true;
  s.rules.idle_minutes = 0;  // saved as given
  s.no_crash_reports = true;
  ASSERT_TRUE(save_settings(path_, s));
  EXPECT_EQ(contents(), R"({
  "drune": {
    "id": "d-1",
    "name": "Café \"north\"\n"
  },
  "rules": {
    "paused_by_hand": false,
    "only_idle": true,
    "idle_minutes": 0,
    "only_mains": false,
    "only_hours": false,
    "from_minute": 1320,
    "to_minute": 420
  },
  "no_crash_reports": true
})");
  Settings back = load_settings(path_);
  ASSERT_TRUE(back.drune);
  EXPECT_EQ(back.drune->name, "Caf\xc3\xa9 \"north\"\n");
  EXPECT_EQ(back.rules, s.rules);
  EXPECT_TRUE(back.no_crash_reports);
}

TEST_F(SettingsFileTest, ReadsWhatTheWriterDoesNotWrite) {
  struct Case {
    const char* text;
    bool drune;
    Rules rules;
    bool no_crash_reports;
  };
  Rules idle_only;
  idle_only.only_idle = true;
  Rules odd;
  odd.idle_minutes = 0;
  odd.from_minute = 1500;
  odd.to_minute = 65535;
  Rules from_array;
  from_array.paused_by_hand = true;
  from_array.only_idle = false;
  from_array.idle_minutes = 9;
  const Case cases[] = {
      {R"({"rules": {"only_idle": true}})", false, idle_only, false},
      {"\t{\r\n\"no_crash_reports\":true , \"later_setting\": [1, {\"x\": null}], \"drune\": null}\n ", false, Rules{},
       true},
      {R"({"rules": {"idle_minutes": 0, "from_minute": 1500, "to_minute": 65535, "unknown": "x"}})", false, odd,
       false},
      {R"({"drune": {"name": "Home", "id": "d-2", "extra": 1}})", true, Rules{}, false},
      {R"([null])", false, Rules{}, false},
      {R"([{"id": "d-2", "name": "Home"}, [true, false, 9], true])", true, from_array, true},
      {"{}", false, Rules{}, false},
  };
  for (const auto& c : cases) {
    put(c.text);
    Settings s = load_settings(path_);
    EXPECT_EQ(s.drune.has_value(), c.drune) << c.text;
    EXPECT_EQ(s.rules, c.rules) << c.text;
    EXPECT_EQ(s.no_crash_reports, c.no_crash_reports) << c.text;
  }
}

TEST_F(SettingsFileTest, OneBadValueResetsEveryMember) {
  // Each text holds a remembered drune and a rule that is not a default, so a partial read shows.
  const char* cases[] = {
      R"({"drune": {"id": "d", "name": "n"}, "rules": {"only_mains": true}, "no_crash_reports": null})",
      R"({"drune": {"id": "d", "name": "n"}, "rules": {"only_mains": true, "idle_minutes": -1}})",
      R"({"drune": {"id": "d", "name": "n"}, "rules": {"only_mains": true, "idle_minutes": 2.5}})",
      R"({"drune": {"id": "d", "name": "n"}, "rules": {"only_mains": true, "from_minute": 70000}})",
      R"({"drune": {"id": "d", "name": "n"}, "rules": {"only_mains": true, "idle_minutes": 4294967296}})",
      R"({"drune": {"id": "d"}, "rules": {"only_mains": true}})",
      R"({"drune": {"id": "d", "name": 5}, "rules": {"only_mains": true}})",
      R"({"drune": {"id": "d", "name": "n"}, "rules": {"only_mains": true, "only_mains": true}})",
      R"({"drune": {"id": "d", "name": "n"}, "drune": null, "rules": {"only_mains": true}})",
      R"({"drune": {"id": "d", "name": "n"}, "rules": {"only_mains": "yes"}})",
      R"({"drune": {"id": "d", "name": "n"}, "rules": null})",
      R"({"drune": {"id": "d", "name": "n"}, "rules": {"only_mains": true}} x)",
      R"({"drune": {"id": "d", "name": "n"}, "rules": {"only_mains": true}}})",
      R"([{"id": "d", "name": "n"}, {"only_mains": true}, false, 1])",
      R"([{"id": "d", "name": "n"}, [false, false, 5, true, false, 1320, 420, 0]])",
      R"([])",
      "",
      "   ",
      "\"text\"",
      R"({"drune": {"id": "d", "name": "n"}, "rules": {"only_mains": true})",
  };
  for (const char* text : cases) {
    put(text);
    Settings s = load_settings(path_);
    EXPECT_FALSE(s.drune) << text;
    EXPECT_EQ(s.rules, Rules{}) << text;
    EXPECT_FALSE(s.no_crash_reports) << text;
  }
  // An unreadable path (here a folder) reads as defaults too.
  fs::remove(path_);
  fs::create_directories(path_);
  EXPECT_FALSE(load_settings(path_).drune);
}

TEST_F(SettingsFileTest, UnknownKeysDisappearAtTheNextSave) {
  put(R"({"drune": {"id": "d", "name": "n"}, "theme": "dark", "rules": {"only_hours": true, "beta": 1}})");
  Settings s = load_settings(path_);
  ASSERT_TRUE(save_settings(path_, s));
  EXPECT_EQ(contents().find("theme"), std::string::npos);
  EXPECT_EQ(contents().find("beta"), std::string::npos);
  Settings back = load_settings(path_);
  EXPECT_TRUE(back.rules.only_hours);
  ASSERT_TRUE(back.drune);
  EXPECT_EQ(back.drune->id, "d");
}

TEST_F(SettingsFileTest, FailedSavesGiveTheSystemsTextAndKeepTheFile) {
  // The folder step fails: a file stands where the folder should be.
  std::ofstream(dir_ / "blocker") << "x";
  auto folder_fails = save_settings(dir_ / "blocker" / "settings.json", Settings{});
  ASSERT_FALSE(folder_fails);
  EXPECT_FALSE(folder_fails.error().empty());
  // The file cannot be opened for writing: a folder stands in its place.
  fs::create_directories(dir_ / "taken" / "settings.json");
  auto open_fails = save_settings(dir_ / "taken" / "settings.json", Settings{});
  ASSERT_FALSE(open_fails);
  EXPECT_EQ(open_fails.error(), "Is a directory");

  // The write fails: the file's folder is read-only (root ignores permissions, so only then).
  if (::geteuid() != 0) {
    put(std::string(all_defaults_text));
    fs::permissions(path_, fs::perms::owner_read);
    auto write_fails = save_settings(path_, remembered("d", "n"));
    ASSERT_FALSE(write_fails);
    EXPECT_EQ(write_fails.error(), "Permission denied");
    EXPECT_EQ(contents(), all_defaults_text);
  }
}

TEST_F(SettingsFileTest, ASaveReplacesTheFileWhole) {
  put(std::string(all_defaults_text));
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
  // A reader that opened the file before the save (the tick, another command) reads the whole
  // earlier file, never a truncated or half-written one.
  std::ifstream reader(path_, std::ios::binary);
  ASSERT_TRUE(save_settings(path_, remembered("d-1", "Lab")));
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, all_defaults_text);

  EXPECT_EQ(saved_drune(path_)->name, "Lab");
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Nothing but the file is left in its folder.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{path_});
}

TEST_F(SettingsFileTest, ALinkStaysALink) {
  fs::create_directories(path_.parent_path());
  fs::path target = dir_ / "elsewhere.json";
  std::ofstream(target) << "{}";
  fs::create_symlink(target, path_);
  ASSERT_TRUE(save_settings(path_, remembered("d-2", "Home")));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(saved_drune(target)->id, "d-2");
}

TEST_F(SettingsFileTest, SavedDrune) {
  EXPECT_EQ(saved_drune(path_).error(), records::command_error("no_drune"));
  put("{broken");
  EXPECT_EQ(saved_drune(path_).error().code, "no_drune");
  ASSERT_TRUE(save_settings(path_, remembered("d-7", "Lab")));
  auto drune = saved_drune(path_);
  ASSERT_TRUE(drune);
  EXPECT_EQ(drune->id, "d-7");
  EXPECT_EQ(drune->name, "Lab");
}

TEST_F(SettingsFileTest, RenameSavedDruneWritesOnlyAChange) {
  // No remembered drune: nothing is written, not even a new file.
  ASSERT_TRUE(rename_saved_drune(path_, "d-7", "New"));
  EXPECT_FALSE(fs::exists(path_));

  put(R"({"drune": {"id": "d-7", "name": "Lab"}, "extra": 1})");
  auto untouched = [&] {
    // The file keeps its exact text (an unknown key would be gone after any save).
    EXPECT_NE(contents().find("extra"), std::string::npos);
  };
  ASSERT_TRUE(rename_saved_drune(path_, "d-8", "Other"));
  untouched();
  ASSERT_TRUE(rename_saved_drune(path_, "d-7", "Lab"));
  untouched();
  ASSERT_TRUE(rename_saved_drune(path_, "D-7", "Case"));
  untouched();

  ASSERT_TRUE(rename_saved_drune(path_, "d-7", "Workshop"));
  EXPECT_EQ(saved_drune(path_)->name, "Workshop");
}

TEST_F(SettingsFileTest, RenameSavedDruneFailedSaveIsSettings) {
  put(R"({"drune": {"id": "d-7", "name": "Lab"}})");
  // The save's own new file cannot be made: a folder with something in it holds its name.
  fs::path fresh = path_;
  fresh += ".tmp";
  fs::create_directories(fresh / "inside");
  EXPECT_EQ(rename_saved_drune(path_, "d-7", "New").error(), records::command_error("settings"));
  EXPECT_EQ(saved_drune(path_)->name, "Lab");
}

TEST_F(SettingsFileTest, ASaveClearsWhatAnInterruptedSaveLeft) {
  fs::create_directories(path_.parent_path());
  fs::path fresh = path_;
  fresh += ".tmp";
  std::ofstream(fresh) << "{\"drune\": {\"id\": \"half";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(save_settings(path_, remembered("d-1", "Lab " + std::to_string(i))));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{path_});
  EXPECT_EQ(saved_drune(path_)->name, "Lab 2");
}

// A writer that comes while another is between its load and its save waits for that save, and
// then changes what it wrote: neither change is lost.
TEST_F(SettingsFileTest, TwoWritersAtOnceKeepBothChanges) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> second;
    std::optional<Drune> drune;
  };
  const Case cases[] = {
      {"rename", [](const fs::path& p) { ASSERT_TRUE(rename_saved_drune(p, "d-7", "New")); }, Drune{"d-7", "New"}},
      {"forget", [](const fs::path& p) { ASSERT_TRUE(forget_saved_drune(p)); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(R"({"drune": {"id": "d-7", "name": "Lab"}})");
    std::mutex mu;
    std::condition_variable cv;
    bool first_inside = false, second_done = false;
    std::thread first([&] {
      ASSERT_TRUE(update_settings(path_, [&](Settings& settings) {
        std::unique_lock lock(mu);
        first_inside = true;
        cv.notify_all();
        // The second writer gets its chance to write in between (it must not).
        cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return second_done; });
        settings.rules.only_idle = true;
        return true;
      }));
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return first_inside; });
    }
    std::thread second([&] {
      c.second(path_);
      std::lock_guard lock(mu);
      second_done = true;
      cv.notify_all();
    });
    first.join();
    second.join();
    Settings now = load_settings(path_);
    EXPECT_TRUE(now.rules.only_idle);
    EXPECT_EQ(now.drune.has_value(), c.drune.has_value());
    if (now.drune && c.drune) {
      EXPECT_EQ(now.drune->name, c.drune->name);
    }
  }
}

TEST(NormalisedRules, ClampsIdleAndWrapsMinutes) {
  struct Case {
    uint32_t idle;
    uint16_t from, to;
    uint32_t idle_out;
    uint16_t from_out, to_out;
  };
  const Case cases[] = {
      {0, 0, 0, 1, 0, 0},          {1, 1439, 1439, 1, 1439, 1439}, {239, 1440, 1441, 239, 0, 1},
      {240, 1500, 2880, 240, 60, 0}, {1000, 65535, 420, 240, 65535 % 1440, 420},
  };
  for (const auto& c : cases) {
    Rules r;
    r.paused_by_hand = true;
    r.idle_minutes = c.idle;
    r.from_minute = c.from;
    r.to_minute = c.to;
    Rules n = normalised(r);
    EXPECT_EQ(n.idle_minutes, c.idle_out) << c.idle;
    EXPECT_EQ(n.from_minute, c.from_out) << c.from;
    EXPECT_EQ(n.to_minute, c.to_out) << c.to;
    EXPECT_TRUE(n.paused_by_hand);
  }
}

TEST(SettingsPath, UnderTheApplicationDataFolder) {
  EXPECT_EQ(settings_path("/home/u/.local/share"), fs::path("/home/u/.local/share/app.corvella.desktop/settings.json"));
}

}  // namespace
}  // namespace corvella_desktop::rules
