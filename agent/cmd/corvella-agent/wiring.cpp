#include "agent/cmd/corvella-agent/wiring.h"

#include "agent/common/log.h"

namespace corvella_agent::cli {
namespace {

// Gives the cards back when the work leaves its scope, however it leaves.
class Held {
 public:
  explicit Held(std::function<void()> release) : release_(std::move(release)) {}
  ~Held() {
    if (release_) release_();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::function<void()> release_;
};

}  // namespace

link::Workload holding_cards(link::Workload work, TakeCards take) {
  return [work = std::move(work), take = std::move(take)](const common::ContextPtr& ctx,
                                                           const nlohmann::json& input) -> common::Result<nlohmann::json> {
    auto release = take(ctx);
    if (!release) return std::unexpected(release.error());
    Held held(std::move(*release));
    return work(ctx, input);
  };
}

link::Workload reporting(link::Workload work, report::Reporter* reporter, std::string where) {
  return [work = std::move(work), reporter, where = std::move(where)](
             const common::ContextPtr& ctx, const nlohmann::json& input) -> common::Result<nlohmann::json> {
    try {
      return work(ctx, input);
    } catch (...) {
      report::report_crash(reporter, where);
      return common::fail("the workload crashed");
    }
  };
}

Task job_task(report::Reporter* reporter, std::function<bool()> paused, TakeCards take,
              std::function<void(const std::string&, const std::string&)> refuse, Task run) {
  return [=](const common::ContextPtr& ctx, const std::string& id, const std::string& envelope) {
    guarded_void(reporter, "job", [&] {
      if (paused()) {
        refuse(id, "this machine is paused by its owner; nothing was run");
        return;
      }
      auto release = take(ctx);
      if (!release) {
        refuse(id, "this machine's accelerator is busy with its owner's own work; nothing was run");
        return;
      }
      Held held(std::move(*release));
      run(ctx, id, envelope);
    });
  };
}

Task session_task(report::Reporter* reporter, TakeCards take, Task run) {
  return [=](const common::ContextPtr& ctx, const std::string& id, const std::string& envelope) {
    guarded_void(reporter, "session", [&] {
      auto release = take(ctx);
      if (!release) {
        common::log("session " + id + " was not opened: this machine's accelerator is busy with its owner's own work");
        return;
      }
      Held held(std::move(*release));
      run(ctx, id, envelope);
    });
  };
}

}  // namespace corvella_agent::cli
