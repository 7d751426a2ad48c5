#include "agent/access/isolation.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace corvella_agent::access {
namespace {

// Stands in until the box is wired: refuses every boxed session.
class NoIsolation final : public Isolation {
 public:
  common::Status can_isolate() override { return common::fail("this machine cannot isolate a job"); }
  std::vector<std::string> tiers() override { return {}; }
  common::Status can_give(const std::string&) override { return common::fail(std::string(kCannotGive)); }
  bool nvidia_cdi() override { return false; }
  common::Status ensure_image(const common::ContextPtr&, const std::string&, const std::string&) override {
    return common::fail("the image could not be verified against its digest");
  }
  common::Result<Ground> prepare(const common::ContextPtr&, const std::string& root, const guard::Limits& limits,
                                 const std::vector<guard::Volume>& volumes) override {
    if (limits.DiskMB > 0 || !volumes.empty()) return common::fail("this machine cannot enforce the disk limit");
    std::string work = root + "/work";
    if (::mkdir(work.c_str(), 0700) != 0) return common::fail("mkdir " + work + ": " + std::strerror(errno));
    return Ground{work, {}, {}};
  }
  BoxedCommand command(const BoxSpec&, const std::vector<std::string>& argv) override {
    BoxedCommand c;
    c.command.argv = argv;
    return c;
  }
  std::string unit_name(const std::string& id) override { return "corvella-job-" + id; }
};

}  // namespace

std::shared_ptr<Isolation> machine_isolation() {
  static auto m = std::make_shared<NoIsolation>();
  return m;
}

}  // namespace corvella_agent::access
