#include "agent/inspect/isolation.h"

#include "agent/guard/box.h"

namespace corvella_agent::inspect {

Isolation isolation_layer() {
  Isolation i;
  i.tiers = [] { return guard::Tiers(); };
  i.container_runtime = [](const common::ContextPtr& ctx) { return guard::ContainerRuntime(ctx); };
  i.kvm = [] { return guard::KVM(); };
  return i;
}

}  // namespace corvella_agent::inspect
