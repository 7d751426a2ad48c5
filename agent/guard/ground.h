// The ground a box stands on: its work folder (a plain folder, or a fresh size-limited ext4 file
// system in an image file mounted through a loop device) and its persistent volumes (ext4 image
// files of their own that outlive the job, mounted while a box uses them). `Prepare` sets both up
// and gives a `Ground` that undoes everything in reverse order. Needs root.
//
// A volume counts as in use while any box of any agent process on this machine holds it (an SSH
// login's box lives in another process): each user holds a shared lock on the volume's lock file,
// and unmounting or deleting takes the exclusive lock first. All volume operations of the machine
// are serialised by one lock file in the volumes folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/context.h"
#include "agent/common/error.h"
#include "agent/guard/box.h"
#include "agent/guard/manifest.h"

namespace corvella_agent::guard {

inline constexpr std::string_view kNoDiskLimit = "this machine cannot enforce the disk limit";
inline constexpr std::string_view kVolumeNotReady = "a volume could not be made ready";
inline constexpr std::string_view kVolumeInUse = "the volume is in use";

class Ground {
 public:
  Ground() = default;
  Ground(Ground&& other) noexcept;
  Ground& operator=(Ground&& other) noexcept;
  Ground(const Ground&) = delete;
  Ground& operator=(const Ground&) = delete;
  ~Ground();  // releases what is still held

  std::string Work;                  // host path of the work folder
  std::vector<BoundVolume> Volumes;  // the acquired volumes

  // Undoes everything, last made first; a second call does nothing.
  void Release();

 private:
  friend common::Result<Ground> Prepare(const common::ContextPtr&, const std::string&, const Limits&,
                                        const std::vector<Volume>&);
  std::vector<std::function<void()>> undo_;
};

// Sets up `root`/work (with the disk limit when "disk_mb" is set) and the volumes. `root` is a
// fresh folder of the caller's.
[[nodiscard]] common::Result<Ground> Prepare(const common::ContextPtr& ctx, const std::string& root,
                                             const Limits& limits, const std::vector<Volume>& volumes);

struct AcquiredVolume {
  std::string mount;              // host mount point
  std::function<void()> release;  // acts once, however often it is called
};
[[nodiscard]] common::Result<AcquiredVolume> AcquireVolume(const common::ContextPtr& ctx, std::string_view id,
                                                           std::string_view name, int64_t size_mb);

// Removes a volume that no box uses. The value tells whether there was one.
[[nodiscard]] common::Result<bool> DeleteVolume(std::string_view id);

// CORVELLA_VOLUMES_DIR when set and not empty, else "/var/lib/corvella/volumes"; read at each use.
[[nodiscard]] std::string VolumesDir();
[[nodiscard]] std::string volumeFile(std::string_view id);
[[nodiscard]] std::string volumeMount(std::string_view id);

[[nodiscard]] common::Status makeFS(const common::ContextPtr& ctx, const std::string& path, int64_t size_mb);
[[nodiscard]] common::Status mountFS(const common::ContextPtr& ctx, const std::string& image,
                                     const std::string& folder);
[[nodiscard]] common::Status unmountFS(const std::string& folder);

struct Scratch {
  std::string mount;
  std::function<void()> undo;
};
[[nodiscard]] common::Result<Scratch> scratch(const common::ContextPtr& ctx, const std::string& root,
                                              int64_t size_mb);

// Whether `path` is a mount point (a line of /proc/mounts names it). Replaceable; gives the previous.
using MountTest = std::function<bool(const std::string&)>;
MountTest SetMountTest(MountTest test);
[[nodiscard]] bool isMounted(const std::string& path);

}  // namespace corvella_agent::guard
