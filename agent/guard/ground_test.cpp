#include "agent/guard/ground.h"

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <regex>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "agent/common/process.h"
#include "agent/guard/testsupport.h"

namespace corvella_agent::guard {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

const std::string kVol1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kVol2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kVol3 = "16fd2706-8baf-433b-82eb-8c7fada847da";

mode_t mode_of(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class GroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::MountUnavailable()) GTEST_SKIP() << "no loop mounts: " << *why;
    volumes_env = std::make_unique<ScopedEnv>("CORVELLA_VOLUMES_DIR", dir / "volumes");
  }
  void TearDown() override {
    // Nothing of a test may stay mounted.
    for (auto* id : {&kVol1, &kVol2, &kVol3})
      if (isMounted(volumeMount(*id))) {
        ADD_FAILURE() << "left mounted: " << volumeMount(*id);
        (void)unmountFS(volumeMount(*id));
      }
  }
  TempDir dir{"ground"};
  std::unique_ptr<ScopedEnv> volumes_env;
  common::ContextPtr ctx = common::Context::background();
};

TEST_F(GroundTest, WorkFolderWithAndWithoutDiskLimit) {
  fs::create_directories(dir / "plain");
  auto plain = Prepare(ctx, dir / "plain", Limits{60, 64, false, 0, 0}, {});
  ASSERT_TRUE(plain.has_value()) << plain.error().text;
  EXPECT_EQ(plain->Work, dir / "plain/work");
  EXPECT_EQ(mode_of(plain->Work), 0700u);
  EXPECT_FALSE(fs::exists(dir / "plain/work.img"));
  EXPECT_FALSE(isMounted(plain->Work));

  fs::create_directories(dir / "limited");
  auto limited = Prepare(ctx, dir / "limited", Limits{60, 64, false, 0, 1}, {});
  ASSERT_TRUE(limited.has_value()) << limited.error().text;
  EXPECT_TRUE(isMounted(limited->Work));
  EXPECT_EQ(mode_of(limited->Work), 0777u);
  EXPECT_FALSE(fs::exists(limited->Work + "/lost+found"));
  EXPECT_EQ(fs::file_size(dir / "limited/work.img"), 1u << 20);
  limited->Release();
  EXPECT_FALSE(isMounted(dir / "limited/work"));
  EXPECT_FALSE(fs::exists(dir / "limited/work"));
  EXPECT_FALSE(fs::exists(dir / "limited/work.img"));
  limited->Release();  // a second release does nothing
}

class NoMkfs : public Commander {
 public:
  common::Result<std::string> LookPath(const std::string& name) override {
    if (name == "mkfs.ext4") return common::fail("not found");
    return real->LookPath(name);
  }
  common::Result<std::string> Run(const common::ContextPtr& c, const std::string& n,
                                  const std::vector<std::string>& a) override {
    return real->Run(c, n, a);
  }
  std::shared_ptr<Commander> real = RealCommander();
};

// A failing outside program is reported as "<program> failed: ", its reason, a space and its
// output; a failed mkfs.ext4 leaves no image behind.
TEST_F(GroundTest, FailedProgramsNameReasonAndOutput) {
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "empty.img").close();
  struct Case {
    std::string name;
    std::function<common::Status()> call;
    std::string program;
  } cases[] = {
      {"mkfs.ext4 on nothing", [&] { return makeFS(ctx, dir / "zero.img", 0); }, "mkfs.ext4"},
      {"mount of an empty file", [&] { return mountFS(ctx, dir / "empty.img", dir / "folder"); }, "mount"},
      {"umount of a folder not mounted", [&] { return unmountFS(dir / "folder"); }, "umount"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(std::regex_search(st.error().text,
                                  std::regex("^" + c.program + " failed: exit status [0-9]+ [^ :]")))
        << st.error().text;
  }
  EXPECT_FALSE(fs::exists(dir / "zero.img"));
  EXPECT_FALSE(isMounted(dir / "folder"));
}

TEST_F(GroundTest, MissingMkfsRefusesTheDiskLimit) {
  auto old = SetCommander(std::make_shared<NoMkfs>());
  auto got = Prepare(ctx, dir.path(), Limits{60, 64, false, 0, 8}, {});
  SetCommander(old);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "this machine cannot enforce the disk limit: mkfs.ext4 was not found");
  EXPECT_FALSE(fs::exists(dir / "work.img"));
}

TEST_F(GroundTest, VolumeUseCounts) {
  auto first = AcquireVolume(ctx, kVol1, "cache", 1);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->mount, volumeMount(kVol1));
  EXPECT_TRUE(isMounted(first->mount));
  EXPECT_EQ(mode_of(first->mount), 0777u);
  EXPECT_EQ(mode_of(VolumesDir()), 0700u);
  std::ofstream(first->mount + "/kept") << "data";

  auto second = AcquireVolume(ctx, kVol1, "cache", 1);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  first->release();
  first->release();  // twice lowers the count once
  EXPECT_TRUE(isMounted(volumeMount(kVol1)));
  auto busy = DeleteVolume(kVol1);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().text, "the volume is in use");
  second->release();
  EXPECT_FALSE(isMounted(volumeMount(kVol1)));

  // Made again later: the same file system, the data still there.
  auto again = AcquireVolume(ctx, kVol1, "cache", 1);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_TRUE(fs::exists(again->mount + "/kept"));
  again->release();

  auto deleted = DeleteVolume(kVol1);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().text;
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(fs::exists(volumeFile(kVol1)));
  auto never = DeleteVolume(kVol2);
  ASSERT_TRUE(never.has_value()) << never.error().text;
  EXPECT_FALSE(*never);
}

// A box of another agent process (an SSH login) holds the volume: this process must neither
// unmount it when its own last user leaves nor delete it.
TEST_F(GroundTest, VolumeHeldByAnotherProcess) {
  auto mine = AcquireVolume(ctx, kVol1, "cache", 1);
  ASSERT_TRUE(mine.has_value()) << mine.error().text;
  common::Command holder;
  // The holder says when it has the lock: probing with an exclusive lock cannot tell, since we
  // hold the volume too until just below.
  const std::string ready = VolumesDir() + "/holder-ready";
  holder.argv = {"flock", "--shared", VolumesDir() + "/" + kVol1 + ".use", "sh", "-c",
                 "touch " + ready + " && exec sleep 300"};
  holder.capture_stdout = holder.capture_stderr = false;
  auto proc = common::Process::start(holder);
  ASSERT_TRUE(proc.has_value()) << proc.error().text;
  for (int i = 0; i < 3000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready)) << "the lock holder never started";
  fs::remove(ready);
  mine->release();
  EXPECT_TRUE(isMounted(volumeMount(kVol1)));
  auto busy = DeleteVolume(kVol1);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().text, "the volume is in use");
  proc->stop(std::chrono::milliseconds(0));
  // The holder's group is gone once its lock is free again.
  for (int i = 0; i < 500; ++i) {
    auto probe = common::run(common::Command{{"flock", "--nonblock", "--exclusive",
                                              VolumesDir() + "/" + kVol1 + ".use", "true"}},
                             ctx);
    if (probe && probe->exit_code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto deleted = DeleteVolume(kVol1);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().text;
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(isMounted(volumeMount(kVol1)));
}

TEST_F(GroundTest, RefusalsAndOddPlaces) {
  struct Case {
    std::string name, id;
    int64_t size;
  } refused[] = {{"size 0", kVol1, 0}, {"id in upper case", "0F8FAD5B-D9CB-469F-A165-70867728950E", 1},
                 {"path in the id", "../../etc", 1}};
  for (auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = AcquireVolume(ctx, c.id, "v", c.size);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "a volume could not be made ready: it is not named as the server names volumes");
  }
  EXPECT_FALSE(fs::exists(VolumesDir()));  // nothing touched
  auto bad_delete = DeleteVolume("../x");
  ASSERT_FALSE(bad_delete.has_value());
  EXPECT_TRUE(bad_delete.error().is(kVolumeNotReady));

  fs::create_directories(volumeFile(kVol2));
  auto folder = DeleteVolume(kVol2);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text, "the volume's place holds a folder, not a file");
  EXPECT_TRUE(fs::is_directory(volumeFile(kVol2)));
}

TEST_F(GroundTest, FailedThirdVolumeUndoesEverything) {
  fs::create_directories(volumeFile(kVol3));  // cannot be mounted
  auto got = Prepare(ctx, dir.path(), Limits{60, 64, false, 0, 1},
                     {{kVol1, "a", 1}, {kVol2, "b", 1}, {kVol3, "c", 1}});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(kVolumeNotReady)) << got.error().text;
  EXPECT_FALSE(isMounted(volumeMount(kVol1)));
  EXPECT_FALSE(isMounted(volumeMount(kVol2)));
  EXPECT_FALSE(isMounted(dir / "work"));
  EXPECT_FALSE(fs::exists(dir / "work.img"));
  // The two made volumes stay, unmounted, for their next use.
  EXPECT_TRUE(fs::exists(volumeFile(kVol1)));
  EXPECT_TRUE(*DeleteVolume(kVol1));
  EXPECT_TRUE(*DeleteVolume(kVol2));
}

// The volume paths are joined and cleaned, so that they read exactly as /proc/mounts names a mount
// point, whatever the form of CORVELLA_VOLUMES_DIR.
TEST(VolumePaths, JoinedAndCleaned) {
  struct Case {
    std::optional<std::string> dir;
    std::string file, mount;
  } cases[] = {
      {std::nullopt, "/var/lib/corvella/volumes/" + kVol1 + ".img", "/var/lib/corvella/volumes/mnt/" + kVol1},
      {"", "/var/lib/corvella/volumes/" + kVol1 + ".img", "/var/lib/corvella/volumes/mnt/" + kVol1},
      {"/srv/vols", "/srv/vols/" + kVol1 + ".img", "/srv/vols/mnt/" + kVol1},
      {"/srv/vols/", "/srv/vols/" + kVol1 + ".img", "/srv/vols/mnt/" + kVol1},
      {"/srv//vols//", "/srv/vols/" + kVol1 + ".img", "/srv/vols/mnt/" + kVol1},
      {"/srv/./vols/.", "/srv/vols/" + kVol1 + ".img", "/srv/vols/mnt/" + kVol1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.dir.value_or("(unset)"));
    ScopedEnv env("CORVELLA_VOLUMES_DIR", c.dir);
    EXPECT_EQ(volumeFile(kVol1), c.file);
    EXPECT_EQ(volumeMount(kVol1), c.mount);
  }
}

// A mount left over from an earlier agent process is found and unmounted by a deletion, also when
// the volumes folder is named with a trailing '/'.
TEST_F(GroundTest, DeletionUnmountsALeftoverMount) {
  ScopedEnv slash("CORVELLA_VOLUMES_DIR", dir / "volumes/");
  auto made = AcquireVolume(ctx, kVol1, "cache", 1);
  ASSERT_TRUE(made.has_value()) << made.error().text;
  made->release();
  const std::string where = dir / "volumes/mnt/" + kVol1;
  ASSERT_FALSE(isMounted(where));
  ASSERT_TRUE(mountFS(ctx, dir / "volumes/" + kVol1 + ".img", where).has_value());  // the leftover
  ASSERT_TRUE(isMounted(where));

  auto again = AcquireVolume(ctx, kVol1, "cache", 1);  // reused, not mounted a second time
  ASSERT_TRUE(again.has_value()) << again.error().text;
  again->release();
  EXPECT_FALSE(isMounted(where));

  ASSERT_TRUE(mountFS(ctx, dir / "volumes/" + kVol1 + ".img", where).has_value());
  auto deleted = DeleteVolume(kVol1);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().text;
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(isMounted(where));
  if (isMounted(where)) (void)unmountFS(where);
  EXPECT_FALSE(fs::exists(where));
}

TEST(MountTest, ReadsProcMountsFields) {
  EXPECT_TRUE(isMounted("/proc"));
  EXPECT_FALSE(isMounted("/proc/self"));
  auto old = SetMountTest([](const std::string& p) { return p == "/x"; });
  EXPECT_TRUE(isMounted("/x"));
  SetMountTest(old);
  EXPECT_FALSE(isMounted("/x"));
}

}  // namespace
}  // namespace corvella_agent::guard
