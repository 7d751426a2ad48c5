#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "agent/common/files.h"
#include "agent/common/process.h"
#include "agent/common/text.h"
#include "agent/guard/box.h"

namespace corvella_agent::guard {
namespace {

class ExecCommander : public Commander {
 public:
  common::Result<std::string> LookPath(const std::string& name) override {
    std::string p = common::look_path(name);
    if (p.empty()) return common::fail("exec: " + common::quote(name) + ": executable file not found in $PATH");
    return p;
  }
  common::Result<std::string> Run(const common::ContextPtr& ctx, const std::string& name,
                          const std::vector<std::string>& args) override {
    common::Command c;
    c.argv = {name};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    auto out = common::run(c, ctx ? ctx : common::Context::background());
    if (!out) return std::unexpected(out.error());
    std::string text(common::trim(out->out + out->err));
    if (out->cancelled) return common::fail(ctx->reason());
    if (out->exit_code != 0) {
      std::string why = out->signal ? "signal: " + std::string(::strsignal(out->signal))
                                    : "exit status " + std::to_string(out->exit_code);
      // The reason, a space and the output: the outside programs' failures read
      // "mount failed: exit status 32 mount: ...".
      return std::unexpected(Error(why + (text.empty() ? "" : " " + text)));
    }
    return text;
  }
};

std::mutex commander_mu;
std::shared_ptr<Commander> current = std::make_shared<ExecCommander>();

}  // namespace

std::shared_ptr<Commander> RealCommander() { return std::make_shared<ExecCommander>(); }

std::shared_ptr<Commander> SetCommander(std::shared_ptr<Commander> c) {
  std::lock_guard lock(commander_mu);
  if (!c) c = std::make_shared<ExecCommander>();
  std::swap(c, current);
  return c;
}

std::shared_ptr<Commander> commander() {
  std::lock_guard lock(commander_mu);
  return current;
}

Status EnsureImage(const common::ContextPtr& ctx, const std::string& reference, const std::string& digest) {
  if (!ValidImageReference(reference) || !ValidImageDigest(digest))
    return std::unexpected(Error::wrap(kImageUnverified, "it is not named by a digest"));
  std::string name = reference + "@" + digest;
  if (!commander()->Run(ctx, "podman", {"pull", "--quiet", name}))
    return std::unexpected(Error::wrap(kImageUnverified, "it could not be pulled"));
  auto got = commander()->Run(ctx, "podman", {"image", "inspect", "--format", "{{.Digest}}", name});
  if (!got) return std::unexpected(Error::wrap(kImageUnverified, "it could not be inspected"));
  if (common::trim(*got) != digest)
    return std::unexpected(Error::wrap(kImageUnverified, "what was pulled has another digest"));
  return {};
}

bool NvidiaCDI() {
  for (const char* p : {"/etc/cdi/nvidia.yaml", "/var/run/cdi/nvidia.yaml", "/etc/cdi/nvidia.json",
                        "/var/run/cdi/nvidia.json"})
    if (common::exists(p)) return true;
  return false;
}

std::vector<std::string> Tiers() {
  if (!CanIsolate()) return {};
  std::vector<std::string> out = {"sandbox"};
  if (commander()->LookPath("podman")) out.push_back("container");
  return out;
}

Status CanGive(std::string_view tier) {
  if (auto st = CanIsolate(); !st) return st;
  if (tier == "sandbox") return {};
  if (tier == "container") {
    if (commander()->LookPath("podman")) return {};
    return std::unexpected(Error::wrap(kCannotGive, "podman was not found"));
  }
  if (tier == "vm")
    return std::unexpected(Error::wrap(kCannotGive, "this agent cannot start a tenant virtual machine"));
  return std::unexpected(Error::wrap(kCannotGive, common::quote(tier) + " is not a tier"));
}

std::string ContainerRuntime(const common::ContextPtr& ctx) {
  if (!commander()->LookPath("podman")) return {};
  auto limited = common::Context::with_timeout(ctx ? ctx : common::Context::background(),
                                               std::chrono::seconds(10));
  auto out = commander()->Run(limited, "podman", {"--version"});
  if (!out || common::trim(*out).empty()) return "podman";
  std::string_view text = common::trim(*out);
  auto space = text.find_last_of(" \t\r\n");
  return "podman " + std::string(space == std::string_view::npos ? text : text.substr(space + 1));
}

bool KVM() {
  int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace corvella_agent::guard
