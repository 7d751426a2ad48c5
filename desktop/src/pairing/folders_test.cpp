// Uninstall's folder work on a scratch tree: which folders, the guard, and removal sparing a path.
#include "desktop/src/pairing/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/src/pairing/read_only_folder.h"
#include "desktop/src/records/cursor.h"

namespace corvella_desktop::pairing {
namespace {

constexpr std::string_view id = "app.corvella.desktop";

struct Tree {
  fs::path root;
  explicit Tree(const std::string& name)
      : root(fs::path(::testing::TempDir()) / ("folders-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~Tree() {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }
  fs::path file(const std::string& rel, const std::string& text = "x") const {
    fs::path p = root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p;
  }
  fs::path dir(const std::string& rel) const {
    fs::create_directories(root / rel);
    return root / rel;
  }
  // Every path under the root, relative, sorted.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
      out.push_back(fs::relative(it->path(), root).string());
    std::ranges::sort(out);
    return out;
  }
};

struct Env {
  std::string name;
  std::optional<std::string> old;
  Env(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
  }
  ~Env() {
    if (old) setenv(name.c_str(), old->c_str(), 1); else unsetenv(name.c_str());
  }
};

TEST(OwnFolders, FromTheEnvironment) {
  Env home("HOME", "/home/ann"), config("XDG_CONFIG_HOME", "/cfg"), data("XDG_DATA_HOME", "relative/data"),
      cache("XDG_CACHE_HOME", "");
  auto f = own_folders(id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->agent, "/cfg/corvella");
  EXPECT_EQ(f->models, "/home/ann/.local/share/corvella/models");
  EXPECT_EQ(f->app, (std::vector<fs::path>{"/cfg/app.corvella.desktop", "/home/ann/.local/share/app.corvella.desktop",
                                           "/home/ann/.local/share/app.corvella.desktop",
                                           "/home/ann/.cache/app.corvella.desktop",
                                           "/home/ann/.local/share/app.corvella.desktop/logs"}));
  EXPECT_EQ(f->bases, (std::vector<fs::path>{"/cfg", "/home/ann/.local/share", "/home/ann/.local/share", "/home/ann/.cache"}));
}

TEST(RemoveAllBut, RemovesWhatIsThereAndSparesOnePath) {
  Tree t("spare");
  t.file("agent/agent.json");
  t.file("agent/log/agent.log");
  t.file("agent/share/corvella/models/m.gguf");
  t.file("agent/share/corvella/other");
  t.file("agent/share/notes");
  t.file("outside/keep");
  fs::create_directory_symlink(t.root / "outside", t.root / "agent/link");
  ASSERT_TRUE(remove_all_but(t.root / "agent", t.root / "agent/share/corvella/models"));
  EXPECT_EQ(t.left(), (std::vector<std::string>{"agent", "agent/share", "agent/share/corvella",
                                                "agent/share/corvella/models", "agent/share/corvella/models/m.gguf",
                                                "outside", "outside/keep"}));
  // Without a spared path inside, all goes; links are removed, not followed.
  fs::create_directory_symlink(t.root / "outside", t.root / "agent/link");
  ASSERT_TRUE(remove_all_but(t.root / "agent", t.root / "elsewhere"));
  EXPECT_EQ(t.left(), (std::vector<std::string>{"outside", "outside/keep"}));
  // A spared path equal to the folder, or missing, spares nothing.
  t.file("agent/a");
  ASSERT_TRUE(remove_all_but(t.root / "agent", t.root / "agent"));
  t.file("agent/a");
  ASSERT_TRUE(remove_all_but(t.root / "agent", t.root / "agent/gone"));
  EXPECT_EQ(t.left(), (std::vector<std::string>{"outside", "outside/keep"}));
  // Missing: done. A file or a link: unlinked.
  EXPECT_TRUE(remove_all_but(t.root / "agent", std::nullopt));
  fs::create_symlink(t.root / "outside/keep", t.root / "lnk");
  EXPECT_TRUE(remove_all_but(t.root / "lnk", std::nullopt));
  EXPECT_TRUE(remove_all_but(t.root / "outside/keep", std::nullopt));
  EXPECT_EQ(t.left(), std::vector<std::string>{"outside"});
}

TEST(RemoveOwnFolder, GuardsEveryRemoval) {
  Tree t("guard");
  fs::path base = t.dir("home/.config");
  std::vector<fs::path> bases = {"", "relative/base", "/", t.root / "home/.config"};
  struct Row {
    const char* what;
    fs::path path;
    bool removed;
  };
  const std::vector<Row> rows = {
      {"agent folder", base / "corvella", true},
      {"trailing slash and dot", fs::path(base.native() + "/./corvella/"), true},
      {"identifier", base / id, true},
      {"logs", base / "x" / "logs", true},
      {"models", base / "models", true},
      {"foreign name", base / "documents", false},
      {"the base itself", base, false},
      {"climbing out", base / ".." / ".." / "corvella", false},
      {"outside every base", t.root / "corvella", false},
      {"relative", fs::path("home/.config/corvella"), false},
      {"empty", fs::path(), false},
      {"name not UTF-8", base / "corvell\xff", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.path.empty() && row.path.is_absolute()) t.file(fs::relative(row.path, t.root).string() + "/f");
    records::UninstallReport report;
    remove_own_folder(bases, id, "Label", row.path, std::nullopt, report);
    if (row.removed) {
      EXPECT_EQ(report.removed, std::vector<std::string>{"Label"});
      EXPECT_TRUE(report.failed.empty());
      EXPECT_FALSE(fs::exists(row.path));
    } else {
      EXPECT_TRUE(report.removed.empty());
      EXPECT_EQ(report.failed, std::vector<std::string>{"Label: " + records::repair_utf8(row.path.native()) +
                                                        " was left, because it is not a folder Corvella made"});
    }
  }
  // A base needs three components: /tmp alone does not qualify.
  records::UninstallReport report;
  remove_own_folder({"/tmp"}, id, "Label", "/tmp/corvella", std::nullopt, report);
  EXPECT_EQ(report.failed.size(), 1u);
}

TEST(RemoveOwnFolder, ReportsEachLabelOnceAndEachFailure) {
  Tree t("report");
  fs::path base = t.dir("home/.local");
  records::UninstallReport report;
  t.file("home/.local/a/logs/x");
  t.file("home/.local/b/logs/x");
  t.file("home/.local/c");
  remove_own_folder({base}, id, "Logs", base / "a/logs", std::nullopt, report);
  remove_own_folder({base}, id, "Logs", base / "b/logs", std::nullopt, report);
  remove_own_folder({base}, id, "Logs", base / "gone/logs", std::nullopt, report);  // missing counts as removed
  remove_own_folder({base}, id, "Broken", base / "c/logs", std::nullopt, report);   // below a file
  EXPECT_EQ(report.removed, std::vector<std::string>{"Logs"});
  EXPECT_EQ(report.failed, std::vector<std::string>{"Broken: " + (base / "c/logs").native() +
                                                    " could not be removed (Not a directory)"});
}

TEST(RemoveOwnFolder, FailingHalfwayLeavesTheLabelOut) {
  Tree t("halfway");
  fs::path base = t.dir("home/.config");
  t.file("home/.config/corvella/locked/f");
  records::UninstallReport report;
  std::string refusal;
  {
    pairing::testing::ReadOnlyFolder locked(base / "corvella/locked");
    if (!locked.refusal) GTEST_SKIP() << "this process can make no folder read-only";
    refusal = *locked.refusal;
    remove_own_folder({base}, id, "Agent", base / "corvella", std::nullopt, report);
  }
  EXPECT_TRUE(report.removed.empty());
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0], "Agent: " + (base / "corvella").native() + " could not be removed (" + refusal + ")");
  EXPECT_TRUE(fs::exists(base / "corvella/locked/f"));
}

TEST(AppImage, OnlyAnAbsoluteRegularFileWithTheExtension) {
  Tree t("appimage");
  fs::path app = t.file("Corvella-0.2.0-x86_64.appimage");
  fs::path upper = t.file("Corvella.AppImage");
  fs::path dotted = t.file(".AppImage");
  fs::path other = t.file("corvella-desktop");
  fs::path folder = t.dir("Folder.AppImage");
  fs::create_symlink(upper, t.root / "link.bin");
  const std::vector<std::pair<std::optional<std::string>, bool>> rows = {
      {app.native(), true},
      {upper.native(), true},
      {(t.root / "link.bin").native(), false},
      {dotted.native(), false},
      {other.native(), false},
      {folder.native(), false},
      {(t.root / "missing.AppImage").native(), false},
      {"Corvella.AppImage", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [value, is_app] : rows) {
    SCOPED_TRACE(value.value_or("(unset)"));
    auto got = appimage_file(value ? value->c_str() : nullptr);
    EXPECT_EQ(got.has_value(), is_app);
    if (got) EXPECT_EQ(got->native(), *value);
  }
}

}  // namespace
}  // namespace corvella_desktop::pairing
