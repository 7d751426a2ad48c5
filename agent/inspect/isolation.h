// The isolation layer's answers for the hardware report: tiers, container runtime and KVM.
#pragma once

#include "agent/inspect/report.h"

namespace corvella_agent::inspect {

// Callbacks backed by the isolation layer of this machine.
[[nodiscard]] Isolation isolation_layer();

}  // namespace corvella_agent::inspect
