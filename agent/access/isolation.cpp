#include "agent/access/isolation.h"

#include "agent/guard/ground.h"

namespace corvella_agent::access {
namespace {

class MachineIsolation final : public Isolation {
 public:
  common::Status can_isolate() override { return guard::CanIsolate(); }
  std::vector<std::string> tiers() override { return guard::Tiers(); }
  common::Status can_give(const std::string& tier) override { return guard::CanGive(tier); }
  bool nvidia_cdi() override { return guard::NvidiaCDI(); }
  common::Status ensure_image(const common::ContextPtr& ctx, const std::string& reference,
                              const std::string& digest) override {
    return guard::EnsureImage(ctx, reference, digest);
  }
  common::Result<Ground> prepare(const common::ContextPtr& ctx, const std::string& root, const guard::Limits& limits,
                                 const std::vector<guard::Volume>& volumes) override {
    auto g = guard::Prepare(ctx, root, limits, volumes);
    if (!g) return std::unexpected(g.error());
    auto held = std::make_shared<guard::Ground>(std::move(*g));
    return Ground{held->Work, held->Volumes, [held] { held->Release(); }};
  }
  BoxedCommand command(const BoxSpec& box, const std::vector<std::string>& argv) override {
    auto pc = box.Command(nullptr, argv);
    BoxedCommand c;
    c.command.argv = pc.argv;
    c.command.env = pc.env;
    c.command.dir = pc.dir;
    c.stop = pc.stop_hook;
    return c;
  }
  std::string unit_name(const std::string& id) override { return guard::UnitName(id); }
};

}  // namespace

std::shared_ptr<Isolation> machine_isolation() {
  static auto m = std::make_shared<MachineIsolation>();
  return m;
}

}  // namespace corvella_agent::access
