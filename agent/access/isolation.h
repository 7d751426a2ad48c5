// What sessions need of the isolation box: whether the machine can box work, the scratch space and
// volumes, container images, and the command line that runs a program in a box. `machine_isolation`
// is the machine's own (guard); tests may put another in its place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/context.h"
#include "agent/common/error.h"
#include "agent/common/process.h"
#include "agent/guard/box.h"
#include "agent/guard/manifest.h"

namespace corvella_agent::access {

using Bind = guard::Bind;
using BoundVolume = guard::BoundVolume;
// One box, as sessions describe it.
using BoxSpec = guard::Box;

// A program ready to be started in a box: the local command (systemd-run or podman) and the stop
// of the box itself, which must come before the local process is killed.
struct BoxedCommand {
  common::Command command;
  std::function<void()> stop;
};

// The prepared scratch space of a box.
struct Ground {
  std::string Work;
  std::vector<BoundVolume> Volumes;
  std::function<void()> release;  // undoes everything; safe to call once
};

class Isolation {
 public:
  virtual ~Isolation() = default;
  [[nodiscard]] virtual common::Status can_isolate() = 0;
  [[nodiscard]] virtual std::vector<std::string> tiers() = 0;
  [[nodiscard]] virtual common::Status can_give(const std::string& tier) = 0;
  [[nodiscard]] virtual bool nvidia_cdi() = 0;
  [[nodiscard]] virtual common::Status ensure_image(const common::ContextPtr& ctx, const std::string& reference,
                                                    const std::string& digest) = 0;
  [[nodiscard]] virtual common::Result<Ground> prepare(const common::ContextPtr& ctx, const std::string& root,
                                                       const guard::Limits& limits,
                                                       const std::vector<guard::Volume>& volumes) = 0;
  [[nodiscard]] virtual BoxedCommand command(const BoxSpec& box, const std::vector<std::string>& argv) = 0;
  [[nodiscard]] virtual std::string unit_name(const std::string& id) = 0;
};

// The machine's own isolation box.
[[nodiscard]] std::shared_ptr<Isolation> machine_isolation();

// The box's refusal of a tier it cannot give (recognised with `Error::is`).
inline constexpr std::string_view kCannotGive = guard::kCannotGive;

}  // namespace corvella_agent::access
