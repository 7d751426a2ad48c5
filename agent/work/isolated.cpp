#include "agent/work/isolated.h"

#include <cctype>
#include <cstring>

#include "agent/guard/box.h"

namespace corvella_agent::work {

BenchBox transient_unit_box() {
  BenchBox b;
  b.can_isolate = [] { return guard::CanIsolate(); };
  b.run = [](const common::ContextPtr& ctx, const BoxedRun& r) -> common::Result<std::string> {
    auto cmd = guard::BoxCommand(ctx, r.id, r.code, r.work, r.max_seconds, r.command, r.mem_mb);
    std::string out;
    guard::Stdio io;
    io.out_sink = [&out](std::string_view piece) { out.append(piece); };
    auto end = guard::RunProcess(cmd, io);
    if (!end) return std::unexpected(end.error());
    if (end->ContextEnded) return common::fail(ctx->reason());
    if (end->Signal) {
      std::string name = ::strsignal(end->Signal);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return common::fail("signal: " + name);
    }
    if (end->ExitCode != 0) return common::fail("exit status " + std::to_string(end->ExitCode));
    return out;
  };
  b.stop = [](const std::string& id) {
    guard::Box box;
    box.Unit = guard::UnitName(id);
    box.Tier = "sandbox";
    box.Stop();
  };
  return b;
}

BenchOptions machine_bench_options() {
  BenchOptions o;
  o.box = transient_unit_box();
  return o;
}

}  // namespace corvella_agent::work
