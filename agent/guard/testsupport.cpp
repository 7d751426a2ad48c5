#include "agent/guard/testsupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "agent/common/process.h"
#include "agent/common/text.h"
#include "testing/double/double.h"
#include "testing/registry/registry.h"

namespace corvella_agent::guard::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = fs::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::string StandinsDir() { return std::string(CORVELLA_SOURCE_DIR) + "/testing/standins"; }

namespace {

common::Result<std::string> run_text(const std::vector<std::string>& argv) {
  common::Command c;
  c.argv = argv;
  auto out = common::run(c, common::Context::background(), std::chrono::seconds(120));
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0)
    return common::fail(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed: " +
                        std::string(common::trim(out->err + out->out)));
  return std::string(common::trim(out->out));
}

}  // namespace

std::optional<std::string> MountUnavailable() {
  static std::once_flag once;
  static std::optional<std::string> reason;
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      reason = "loop mounts need root";
      return;
    }
    if (common::look_path("mkfs.ext4").empty() || common::look_path("mount").empty()) {
      reason = "mkfs.ext4 or mount is missing";
      return;
    }
    TempDir dir("mount-probe");
    std::string img = dir / "probe.img", mnt = dir / "mnt";
    fs::create_directories(mnt);
    { std::ofstream(img).close(); }
    fs::resize_file(img, 1 << 20);
    if (auto r = run_text({"mkfs.ext4", "-q", "-F", "-m", "0", img}); !r) {
      reason = r.error().text;
      return;
    }
    if (auto r = run_text({"mount", "-o", "loop,nosuid,nodev", img, mnt}); !r) {
      reason = "mounting is refused here: " + r.error().text;
      return;
    }
    (void)run_text({"umount", mnt});
  });
  return reason;
}

void ConfigurePodman() {
  static std::once_flag once;
  static std::string conf;
  std::call_once(once, [] {
    conf = fs::temp_directory_path().string() + "/corvella-containers-" + std::to_string(::getpid()) + ".conf";
    std::ofstream(conf) << "[containers]\ndefault_ulimits = [\"nofile=20000:20000\", \"nproc=20000:20000\"]\n"
                           "[engine]\nruntime = \"runc\"\n";
  });
  ::setenv("CONTAINERS_CONF", conf.c_str(), 1);
}

// Imports a busybox image under `name`; gives its digest. `marker` makes the content (and so the
// image) unique: processes importing the same content in the same second would share one image,
// and one process's removal would take it from the others.
common::Result<std::string> import_busybox(const std::string& name, const std::string& marker) {
  TempDir dir("image");
  fs::path root = dir / "root";
  fs::create_directories(root / "bin");
  fs::create_directories(root / "usr/bin");
  fs::create_directories(root / "job");
  fs::copy_file("/bin/busybox", root / "bin/busybox");
  for (auto* tool : {"sh", "echo", "cat", "ls", "id", "ip", "sleep", "dd", "env", "true", "false", "touch", "wc"})
    fs::create_symlink("busybox", root / "bin" / tool);
  std::ofstream(root / "usr/bin/python3") << "#!/bin/sh\nexec /bin/sh \"$@\"\n";
  fs::permissions(root / "usr/bin/python3", fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
  std::ofstream(root / "marker") << marker << "\n";
  std::string tar = dir / "root.tar";
  if (auto r = run_text({"tar", "-C", root.string(), "-cf", tar, "."}); !r) return std::unexpected(r.error());
  if (auto r = run_text({"podman", "import", "-q", tar, name + ":latest"}); !r) return std::unexpected(r.error());
  return run_text({"podman", "image", "inspect", "--format", "{{.Digest}}", name + ":latest"});
}

void TestImage::Remove() const { (void)run_text({"podman", "rmi", "--force", reference + ":latest"}); }

common::Result<TestImage> MakeTestImage() {
  static std::once_flag once;
  static common::Result<TestImage> made = common::fail("not made");
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      made = common::fail("podman runs containers here only as root");
      return;
    }
    if (common::look_path("podman").empty()) {
      made = common::fail("podman is not installed");
      return;
    }
    std::string busybox = "/bin/busybox";
    if (!fs::exists(busybox)) {
      made = common::fail("busybox-static is not installed");
      return;
    }
    ConfigurePodman();
    TestImage image;
    image.reference = "localhost/corvella-test-" + std::to_string(::getpid());
    auto digest = import_busybox(image.reference, "local-" + std::to_string(::getpid()));
    if (!digest) {
      made = std::unexpected(digest.error());
      return;
    }
    image.digest = *digest;
    made = image;
    // Whoever made it, the image goes when the test process ends.
    std::atexit([] {
      if (made) made->Remove();
    });
  });
  return made;
}

struct TestRegistry::Impl {
  TempDir layout{"registry"};
  corvella_testing::ServiceDouble service;
  std::optional<ScopedEnv> conf;
};

TestRegistry::TestRegistry() {
  // An image of its own, so that what is pulled is not already in the store under another digest.
  if (auto image = MakeTestImage(); !image) {
    unavailable_ = image.error().text;
    return;
  }
  impl_ = std::make_unique<Impl>();
  std::string name = "localhost/corvella-pushed-" + std::to_string(::getpid());
  std::string dir = impl_->layout / "oci";
  auto made = import_busybox(name, "registry-" + std::to_string(::getpid()));
  auto pushed = made ? run_text({"podman", "push", "-q", name + ":latest", "oci:" + dir + ":latest"}) : made;
  (void)run_text({"podman", "rmi", "--force", name + ":latest"});
  if (!pushed) {
    unavailable_ = pushed.error().text;
    return;
  }
  std::ifstream index(dir + "/index.json");
  std::stringstream text;
  text << index.rdbuf();
  auto at = text.str().find("\"digest\":\"");
  if (at == std::string::npos) {
    unavailable_ = "the pushed layout has no manifest";
    return;
  }
  digest_ = text.str().substr(at + 10, 71);
  corvella_testing::ServeRegistry(impl_->service, dir);
  std::string host = "127.0.0.1:" + std::to_string(impl_->service.port());
  reference_ = host + "/corvella/busybox";
  std::string conf = impl_->layout / "registries.conf";
  std::ofstream(conf) << "[[registry]]\nlocation = \"" << host << "\"\ninsecure = true\n";
  impl_->conf.emplace("CONTAINERS_REGISTRIES_CONF", conf);
}

TestRegistry::~TestRegistry() {
  if (!reference_.empty()) (void)run_text({"podman", "rmi", "--force", reference_ + "@" + digest_});
}

common::Result<std::string> LocalImages::LookPath(const std::string& name) { return real_->LookPath(name); }

common::Result<std::string> LocalImages::Run(const common::ContextPtr& ctx, const std::string& name,
                                             const std::vector<std::string>& args) {
  if (name == "podman" && args.size() == 3 && args[0] == "pull")
    return real_->Run(ctx, "podman", {"image", "exists", args[2]});
  return real_->Run(ctx, name, args);
}

}  // namespace corvella_agent::guard::testing
