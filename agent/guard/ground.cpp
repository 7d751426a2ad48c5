#include "agent/guard/ground.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/common/files.h"
#include "agent/guard/internal.h"

namespace corvella_agent::guard {
namespace {

using common::Error;

std::string errno_text(const std::string& op, const std::string& path, int e) {
  return op + " " + path + ": " + std::strerror(e);
}

// /proc/mounts writes space, tab, newline and backslash as octal escapes.
std::string unescape_mount(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (int k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        else v = v * 8 + (c - '0');
      }
      if (ok) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool proc_mounted(const std::string& path) {
  std::ifstream in("/proc/mounts");
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string dev, where;
    if (fields >> dev >> where && unescape_mount(where) == path) return true;
  }
  return false;
}

// A path in the volumes folder, joined and cleaned ("a//b/", "a/./b" give "a/b"), so that it reads
// the way /proc/mounts writes a mount point and the mount test finds it.
std::string in_volumes(std::initializer_list<std::string_view> parts) {
  std::filesystem::path p(VolumesDir());
  for (auto part : parts) p /= part;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

std::mutex mount_test_mu;
MountTest mount_test = proc_mounted;

int mkdir_retry(const std::string& path, mode_t mode) {
  int r;
  do {
    r = ::mkdir(path.c_str(), mode);
  } while (r != 0 && errno == EINTR);
  return r;
}

// ---- volumes -----------------------------------------------------------------------------------

// The volume lock: one mutex inside the process, and an exclusive lock on a file in the volumes
// folder across the agent's processes. Held for the whole of each volume operation.
std::mutex volume_mu;
std::map<std::string, int, std::less<>> use_counts;

class VolumeLock {
 public:
  VolumeLock() : lock_(volume_mu) {
    if (!common::make_dirs(VolumesDir(), 0700)) return;
    fd_ = ::open(in_volumes({".lock"}).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~VolumeLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  std::lock_guard<std::mutex> lock_;
  int fd_ = -1;
};

std::string use_file(std::string_view id) { return in_volumes({std::string(id) + ".use"}); }

// Opens the volume's lock file and takes `op` on it without waiting; -1 when another holds it.
int lock_use(std::string_view id, int op) {
  int fd = ::open(use_file(id).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, op | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

MountTest SetMountTest(MountTest test) {
  std::lock_guard lock(mount_test_mu);
  if (!test) test = proc_mounted;
  std::swap(test, mount_test);
  return test;
}

bool isMounted(const std::string& path) {
  MountTest t;
  {
    std::lock_guard lock(mount_test_mu);
    t = mount_test;
  }
  return t(path);
}

std::string VolumesDir() {
  const char* v = std::getenv("CORVELLA_VOLUMES_DIR");
  return v && *v ? std::string(v) : std::string("/var/lib/corvella/volumes");
}

std::string volumeFile(std::string_view id) { return in_volumes({std::string(id) + ".img"}); }
std::string volumeMount(std::string_view id) { return in_volumes({"mnt", id}); }

common::Status makeFS(const common::ContextPtr& ctx, const std::string& path, int64_t size_mb) {
  if (!commander()->LookPath("mkfs.ext4")) return common::fail("mkfs.ext4 was not found");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(errno_text("open", path, errno));
  int64_t bytes = sat_mul(size_mb, 1 << 20);
  std::string failure;
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) failure = errno_text("truncate", path, errno);
  if (::close(fd) != 0 && failure.empty()) failure = errno_text("close", path, errno);
  if (!failure.empty()) {
    ::unlink(path.c_str());
    return common::fail(failure);
  }
  auto out = commander()->Run(ctx, "mkfs.ext4", {"-q", "-F", "-m", "0", path});
  if (!out) {
    ::unlink(path.c_str());
    return common::fail("mkfs.ext4 failed: " + out.error().text);
  }
  return {};
}

common::Status mountFS(const common::ContextPtr& ctx, const std::string& image, const std::string& folder) {
  auto out = commander()->Run(ctx, "mount", {"-o", "loop,nosuid,nodev", image, folder});
  if (!out) return common::fail("mount failed: " + out.error().text);
  return {};
}

common::Status unmountFS(const std::string& folder) {
  auto ctx = common::Context::with_timeout(common::Context::background(), std::chrono::seconds(30));
  auto out = commander()->Run(ctx, "umount", {folder});
  if (!out) return common::fail("umount failed: " + out.error().text);
  return {};
}

common::Result<Scratch> scratch(const common::ContextPtr& ctx, const std::string& root, int64_t size_mb) {
  auto wrap = [](const std::string& why) { return std::unexpected(Error::wrap(kNoDiskLimit, why)); };
  std::string image = root + "/work.img";
  std::string mount = root + "/work";
  if (auto st = makeFS(ctx, image, size_mb); !st) return wrap(st.error().text);
  if (mkdir_retry(mount, 0700) != 0) {
    std::string why = errno_text("mkdir", mount, errno);
    ::unlink(image.c_str());
    return wrap(why);
  }
  if (auto st = mountFS(ctx, image, mount); !st) {
    ::rmdir(mount.c_str());
    ::unlink(image.c_str());
    return wrap(st.error().text);
  }
  ::rmdir((mount + "/lost+found").c_str());
  auto undo = [mount, image] {
    (void)unmountFS(mount);
    ::rmdir(mount.c_str());
    ::unlink(image.c_str());
  };
  if (::chmod(mount.c_str(), 0777) != 0) {
    std::string why = errno_text("chmod", mount, errno);
    undo();
    return wrap(why);
  }
  return Scratch{mount, undo};
}

common::Result<AcquiredVolume> AcquireVolume(const common::ContextPtr& ctx, std::string_view id,
                                             std::string_view name, int64_t size_mb) {
  auto wrap = [](const std::string& why) { return std::unexpected(Error::wrap(kVolumeNotReady, why)); };
  if (!IsUUID(id) || size_mb < 1) return wrap("it is not named as the server names volumes");
  VolumeLock lock;
  std::string image = volumeFile(id);
  std::string mount = volumeMount(id);
  auto it = use_counts.find(id);
  if (it == use_counts.end() || it->second < 1) {
    if (auto st = common::make_dirs(mount, 0700); !st) return wrap(st.error().text);
    ::chmod(VolumesDir().c_str(), 0700);
    struct stat st{};
    if (::lstat(image.c_str(), &st) != 0) {
      if (errno != ENOENT) return wrap(errno_text("lstat", image, errno));
      if (auto made = makeFS(ctx, image, size_mb); !made) return wrap(made.error().text);
    }
    if (!isMounted(mount))
      if (auto m = mountFS(ctx, image, mount); !m) return wrap(m.error().text);
    if (::chmod(mount.c_str(), 0777) != 0) {
      std::string why = errno_text("chmod", mount, errno);
      // Unmount only when no other process holds the volume.
      int fd = lock_use(id, LOCK_EX);
      if (fd >= 0) {
        (void)unmountFS(mount);
        ::close(fd);
      }
      return wrap(why);
    }
  }
  int use_fd = lock_use(id, LOCK_SH);
  if (use_fd < 0) return wrap(errno_text("lock", use_file(id), errno));
  ++use_counts[std::string(id)];

  auto done = std::make_shared<std::once_flag>();
  std::string key(id);
  auto release = [done, key, mount, use_fd] {
    std::call_once(*done, [&] {
      VolumeLock lock;
      auto it = use_counts.find(key);
      bool last = true;
      if (it != use_counts.end()) {
        if (--it->second >= 1) last = false;
        else use_counts.erase(it);
      }
      ::close(use_fd);
      if (!last) return;
      int fd = lock_use(key, LOCK_EX);
      if (fd < 0) return;  // another process still uses it
      (void)unmountFS(mount);
      ::close(fd);
    });
  };
  return AcquiredVolume{mount, release};
}

common::Result<bool> DeleteVolume(std::string_view id) {
  if (!IsUUID(id))
    return std::unexpected(Error::wrap(kVolumeNotReady, "it is not named as the server names volumes"));
  VolumeLock lock;
  auto it = use_counts.find(id);
  if (it != use_counts.end() && it->second > 0) return common::fail(std::string(kVolumeInUse));
  int use_fd = lock_use(id, LOCK_EX);
  if (use_fd < 0) return common::fail(std::string(kVolumeInUse));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{use_fd};

  std::string image = volumeFile(id);
  std::string mount = volumeMount(id);
  if (isMounted(mount))
    if (auto st = unmountFS(mount); !st) return std::unexpected(st.error());
  ::rmdir(mount.c_str());
  struct stat st{};
  if (::lstat(image.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      ::unlink(use_file(id).c_str());
      return false;
    }
    return common::fail(errno_text("lstat", image, errno));
  }
  if (S_ISDIR(st.st_mode)) return common::fail("the volume's place holds a folder, not a file");
  if (::unlink(image.c_str()) != 0) return common::fail(errno_text("remove", image, errno));
  if (::lstat(image.c_str(), &st) == 0 || errno != ENOENT)
    return common::fail("the volume's file is still there after it was removed");
  ::unlink(use_file(id).c_str());
  return true;
}

Ground::Ground(Ground&& other) noexcept { *this = std::move(other); }

Ground& Ground::operator=(Ground&& other) noexcept {
  if (this != &other) {
    Release();
    Work = std::move(other.Work);
    Volumes = std::move(other.Volumes);
    undo_ = std::move(other.undo_);
    other.undo_.clear();
  }
  return *this;
}

Ground::~Ground() { Release(); }

void Ground::Release() {
  auto steps = std::move(undo_);
  undo_.clear();
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
}

common::Result<Ground> Prepare(const common::ContextPtr& ctx, const std::string& root, const Limits& limits,
                               const std::vector<Volume>& volumes) {
  Ground g;
  if (limits.DiskMB < 1) {
    g.Work = root + "/work";
    if (mkdir_retry(g.Work, 0700) != 0) return common::fail(errno_text("mkdir", g.Work, errno));
  } else {
    auto s = scratch(ctx, root, limits.DiskMB);
    if (!s) return std::unexpected(s.error());
    g.Work = s->mount;
    g.undo_.push_back(s->undo);
  }
  for (auto& v : volumes) {
    auto got = AcquireVolume(ctx, v.ID, v.Name, v.SizeMB);
    if (!got) {
      g.Release();
      return std::unexpected(got.error());
    }
    g.Volumes.push_back(BoundVolume{got->mount, v.Name});
    g.undo_.push_back(got->release);
  }
  return g;
}

}  // namespace corvella_agent::guard
