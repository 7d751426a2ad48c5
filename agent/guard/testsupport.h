// Test helpers of the box: temporary folders, scoped environment variables, the podman set-up of
// this machine kind and a container image made locally from the static busybox.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/common/error.h"
#include "agent/guard/box.h"

namespace corvella_agent::guard::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "guard");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) one environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The folder of stand-in programs (systemd-run, systemctl, ...).
std::string StandinsDir();

// Whether this machine lets us make and loop-mount an ext4 image (root, mkfs.ext4, mount); the
// reason when not.
std::optional<std::string> MountUnavailable();

// Points podman at the configuration this machine kind needs (runc, ulimits) for the process.
void ConfigurePodman();

// A busybox image imported under a name of this process ("localhost/corvella-test-<pid>"), with
// "/usr/bin/python3" running its script argument with the busybox shell. Removed by `Remove`.
struct TestImage {
  std::string reference;  // without a tag
  std::string digest;     // sha256:...
  void Remove() const;
};
// Builds the image once per process and removes it when the process exits; the reason when
// podman or busybox is missing or fails.
common::Result<TestImage> MakeTestImage();

// A registry on loopback that serves the test image, and podman pointed at it (plain HTTP) for
// the process: pulls by digest work for real. The pulled image is removed with the registry.
class TestRegistry {
 public:
  TestRegistry();
  ~TestRegistry();
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  // Why there is no registry (podman or the image missing); empty when it serves.
  const std::string& unavailable() const { return unavailable_; }
  const std::string& reference() const { return reference_; }  // 127.0.0.1:PORT/corvella/busybox
  const std::string& digest() const { return digest_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string unavailable_, reference_, digest_;
};

// A commander that runs the real programs, except that "podman pull" succeeds only for an image
// already in the local store (there is no registry here): it asks "podman image exists" instead.
class LocalImages : public Commander {
 public:
  common::Result<std::string> LookPath(const std::string& name) override;
  common::Result<std::string> Run(const common::ContextPtr& ctx, const std::string& name,
                                  const std::vector<std::string>& args) override;

 private:
  std::shared_ptr<Commander> real_ = RealCommander();
};

}  // namespace corvella_agent::guard::testing
