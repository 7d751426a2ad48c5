// The callbacks of `connect` that hold something for one piece of work: the accelerator cards
// taken for a job, a session or a "gpu-" workload go back on every way out, a fault included, and
// a fault of the work is reported and ends only that work.
#pragma once

#include <functional>
#include <string>

#include "agent/common/context.h"
#include "agent/common/error.h"
#include "agent/link/link.h"
#include "agent/report/report.h"

namespace corvella_agent::cli {

// Runs `f`; a crash is reported under `where` and swallowed, giving `fallback`.
template <class T, class F>
T guarded(report::Reporter* reporter, std::string_view where, T fallback, F&& f) {
  try {
    return f();
  } catch (...) {
    report::report_crash(reporter, where);
    return fallback;
  }
}
template <class F>
void guarded_void(report::Reporter* reporter, std::string_view where, F&& f) {
  try {
    f();
  } catch (...) {
    report::report_crash(reporter, where);
  }
}

// Takes every shared card; the function it gives back releases them.
using TakeCards = std::function<common::Result<std::function<void()>>(const common::ContextPtr& ctx)>;
// One job or session, by id and signed envelope.
using Task = std::function<void(const common::ContextPtr& ctx, const std::string& id, const std::string& envelope)>;

// `work` run while it holds the cards; without them it fails with their error.
[[nodiscard]] link::Workload holding_cards(link::Workload work, TakeCards take);

// `work` whose fault is reported under `where` and answered "the workload crashed".
[[nodiscard]] link::Workload reporting(link::Workload work, report::Reporter* reporter, std::string where);

// The link's job callback: refused while the owner has paused the machine or holds the cards;
// else `run` while it holds them.
[[nodiscard]] Task job_task(report::Reporter* reporter, std::function<bool()> paused, TakeCards take,
                            std::function<void(const std::string& id, const std::string& reason)> refuse, Task run);

// The link's session callback: `run` while it holds the cards; without them nothing runs.
[[nodiscard]] Task session_task(report::Reporter* reporter, TakeCards take, Task run);

}  // namespace corvella_agent::cli
