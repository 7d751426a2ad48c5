#include "agent/guard/run.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/common/text.h"
#include "agent/guard/ground.h"

namespace corvella_agent::guard {
namespace {

using common::Error;
namespace fs = std::filesystem;

// The longest time limit a context can hold without its deadline overflowing.
constexpr int64_t kLongestLimitSeconds = int64_t(100) * 365 * 24 * 3600;

std::string parent_of(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

std::vector<std::string> cleanEnv(const Manifest& m) {
  auto env = jobEnv(m.JobID, m.LeaseID);
  for (const char* name : {"PATH", "SystemRoot", "TEMP", "TMP"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

RunOutcome RunWith(const common::ContextPtr& ctx, std::string_view envelope, std::string_view key,
                   const RunOptions& o) {
  RunOutcome out;
  auto refuse = [&](Error e) {
    out.error = std::move(e);
    return out;
  };

  // 1-4: verify, prove the files, grant the tier.
  auto m = Verify(envelope, key, o.DeviceID, Clock::now());
  if (!m) return refuse(m.error());
  out.manifest = *m;
  if (auto st = CheckFiles(o.Dir, *m); !st) return refuse(st.error());
  const std::string tier = m->Tier();
  if (o.Isolate) {
    if (auto st = CanGive(tier); !st) return refuse(st.error());
  } else if (tier != "sandbox") {
    return refuse(Error::wrap(kCannotGive, "a job that requires " + common::quote(tier) +
                                               " cannot be run in the open"));
  }

  // 5-7: the code folder and a fresh run root beside it.
  std::error_code ec;
  fs::path abs = fs::absolute(o.Dir, ec);
  if (ec) return refuse(Error("absolute path of " + o.Dir + ": " + ec.message()));
  std::string code = abs.lexically_normal().string();
  while (code.size() > 1 && code.ends_with("/")) code.pop_back();
  std::string tmpl = parent_of(code) + "/.corvella-work-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return refuse(Error("mkdtemp " + tmpl + ": " + std::strerror(errno)));
  const std::string root = tmpl;

  // What is undone on the way out, in this order.
  std::function<void()> watch_stop;
  common::ContextPtr limit_ctx;
  Ground ground;
  struct Cleanup {
    std::function<void()>& watch_stop;
    common::ContextPtr& limit_ctx;
    Ground& ground;
    const RunOptions& o;
    std::string code, root;
    ~Cleanup() {
      if (watch_stop) std::exchange(watch_stop, nullptr)();
      if (limit_ctx) limit_ctx->cancel();
      ground.Release();
      if (!o.KeepCode) remove_tree(code);
      remove_tree(root);
    }
  } cleanup{watch_stop, limit_ctx, ground, o, code, root};

  // 8-9: the work folder and volumes, then the image.
  auto prepared = Prepare(ctx, root, m->Limits, m->Volumes);
  if (!prepared) return refuse(prepared.error());
  ground = std::move(*prepared);
  if (tier == "container") {
    if (auto st = EnsureImage(ctx, m->Image->Reference, m->Image->Digest); !st) return refuse(st.error());
  }

  // 10: the time limit.
  int64_t limit = std::min(m->Limits.MaxSeconds, kLongestLimitSeconds);
  limit_ctx = common::Context::with_timeout(ctx, std::chrono::seconds(limit));

  ProcessCommand pc;
  if (o.Isolate) {
    if (::chmod(ground.Work.c_str(), 0777) != 0)
      return refuse(Error("chmod " + ground.Work + ": " + std::strerror(errno)));
    Box box;
    box.Unit = UnitName(m->JobID);
    box.Tier = tier;
    box.Image = m->Image;
    box.Limits = m->Limits;
    box.Code = code;
    box.Work = ground.Work;
    box.Data = o.Data;
    box.Volumes = ground.Volumes;
    box.Env = jobEnv(m->JobID, m->LeaseID);
    std::vector<std::string> command = {o.Interpreter, "/job/code/" + m->Entry};
    if (tier == "container") {
      command[0] = "python3";
      box.GPU = NvidiaCDI();
    }
    pc = box.Command(limit_ctx, command);
  } else {
    pc.argv = {o.Interpreter, code + "/" + m->Entry};
    pc.ctx = limit_ctx;
    pc.dir = ground.Work;
    auto env = cleanEnv(*m);
    if (!o.Data.empty()) env.push_back("CORVELLA_DATA=" + o.Data);
    if (!ground.Volumes.empty()) {
      std::string links = root + "/volumes";
      if (::mkdir(links.c_str(), 0700) != 0) return refuse(Error("mkdir " + links + ": " + std::strerror(errno)));
      for (auto& v : ground.Volumes) {
        std::string link = links + "/" + v.Name;
        if (::symlink(v.Path.c_str(), link.c_str()) != 0)
          return refuse(Error("symlink " + link + ": " + std::strerror(errno)));
      }
      env.push_back("CORVELLA_VOLUMES=" + links);
    }
    pc.env = std::move(env);
  }

  // 13-15: run it.
  if (o.Watch) watch_stop = o.Watch(ground.Work);
  Stdio io;
  io.out_sink = o.Stdout;
  io.err_sink = o.Stderr;
  auto started = std::chrono::steady_clock::now();
  auto end = RunProcess(pc, io, o.WaitDelay);
  Result r;
  r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.Isolated = o.Isolate;
  if (end) r.ExitCode = end->ExitCode;

  // 16: the time limit, not a cancellation by the caller.
  if (limit_ctx->done() && limit_ctx->deadline_exceeded() && !ctx->done() && (!end || end->ContextEnded)) {
    r.TimedOut = true;
    out.result = r;
    out.error = Error(std::string(kTimeLimit));
    return out;
  }
  out.result = r;
  // 17: it could not be run.
  if (!end) {
    out.error = end.error();
    return out;
  }
  // 18-21: a normal end; the last checkpoint sweep, then the outputs.
  if (watch_stop) std::exchange(watch_stop, nullptr)();
  if (o.Collect) {
    if (auto st = o.Collect(ground.Work); !st) out.error = st.error();
  }
  return out;
}

}  // namespace corvella_agent::guard
