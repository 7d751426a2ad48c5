// A job from its envelope to its result, and an ordered volume deletion.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "agent/guard/ground.h"
#include "agent/guard/manifest.h"
#include "agent/guard/run.h"
#include "agent/jobrun/internal.h"

namespace corvella_agent::jobrun {
using namespace internal;

namespace {

constexpr const char* kNoKey = "this agent does not hold the server's signing key; enroll again";

// The pinned key as raw bytes; none unless it is 64 hexadecimal digits.
std::optional<std::string> key_bytes(const std::string& hex_key) {
  auto key = guard::DecodeHex(hex_key);
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

std::string temp_root() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Deletes a folder with everything in it when the scope ends.
struct Removal {
  std::string path;
  ~Removal() {
    if (!path.empty()) remove_all(path);
  }
};

}  // namespace

Report Runner::run(const common::ContextPtr& ctx, const std::string& job_id,
                   const std::string& envelope) {
  Report rep;
  // The key may be pinned meanwhile by the link: read it once for the whole job.
  auto key = key_bytes(ServerKey());
  if (!key) {
    rep.error = kNoKey;
    return rep;
  }
  auto m = guard::Verify(envelope, *key, DeviceID, std::chrono::system_clock::now());
  if (!m) {
    rep.error = "the manifest was refused: " + m.error().text;
    return rep;
  }
  if (m->JobID != job_id) {
    rep.error = "the manifest is for another job";
    return rep;
  }

  auto job_dir = fresh_dir(temp_root(), "corvella-job-", 0700);
  if (!job_dir) {
    rep.error = "no room for the job: " + job_dir.error().text;
    return rep;
  }
  Removal remove_job{*job_dir};
  const std::string code = *job_dir + "/code";
  int rc;
  do {
    rc = ::mkdir(code.c_str(), 0755);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || ::chmod(code.c_str(), 0755) != 0) {
    rep.error = "mkdir " + code + ": " + std::strerror(errno);
    return rep;
  }

  for (auto& f : m->Files) {
    if (auto ok = fetch(ctx, job_id, f.Name, f.Size, code + "/" + f.Name); !ok) {
      rep.error = "file " + f.Name + " could not be fetched: " + ok.error().text;
      return rep;
    }
  }

  Removal remove_data;
  std::string data;
  if (!m->Data.empty()) {
    auto mem = memoryDir();
    if (!mem) {
      rep.error = mem.error().text;
      return rep;
    }
    remove_data.path = mem->holder;
    data = mem->data;
    for (auto& df : m->Data) {
      if (auto ok = fetchData(ctx, job_id, data, df.Path, df.SHA256, df.Size); !ok) {
        rep.error = "data file " + df.Path + " could not be made ready: " + ok.error().text;
        return rep;
      }
    }
  }

  Capped log;
  Checkpoints checkpoints(*this, job_id, *job_dir);
  guard::RunOptions o;
  o.DeviceID = DeviceID;
  o.Dir = code;
  o.Interpreter = Interpreter;
  o.Isolate = true;
  o.Collect = [&](const std::string& work) -> common::Status {
    rep.outputs = collect(work, checkpoints.handedIn());
    return {};
  };
  o.Watch = [&](const std::string& work) { return checkpoints.watch(work); };
  o.Data = data;
  o.KeepCode = false;
  o.Stdout = [&](std::string_view bytes) { log.Write(bytes); };
  o.Stderr = o.Stdout;
  auto out = guard::RunWith(ctx, envelope, *key, o);

  rep.log = log.String();
  if (out.result) {
    rep.exit_code = out.result->ExitCode;
    rep.seconds = out.result->Seconds;
    rep.timed_out = out.result->TimedOut;
    if (out.error && !out.error->is(guard::kTimeLimit)) rep.error = out.error->text;
  } else if (out.error) {
    rep.error = out.error->text;
  }
  return rep;
}

void Runner::Run(const common::ContextPtr& ctx, const std::string& job_id,
                 const std::string& envelope) {
  Report r = run(ctx, job_id, envelope);
  if (!r.error.empty()) {
    logf("job " + job_id + " could not be run: " + r.error);
  } else {
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
    logf("job " + job_id + " ended with exit code " + std::to_string(r.exit_code.value_or(-1)) +
         " after " + seconds + " s");
  }
  // A fresh limit: a job cancelled with its connection still reports.
  auto post_ctx = common::Context::with_timeout(common::Context::background(), Times.post_limit);
  if (auto ok = send(post_ctx, job_id, to_json(r)); !ok)
    logf("job " + job_id + ": the result could not be handed in: " + ok.error().text);
}

void Runner::VolumeDelete(const common::ContextPtr&, const std::string& volume_id,
                          const std::string& envelope) {
  auto key = key_bytes(ServerKey());
  if (!key) {
    logf("a volume deletion was ordered, but this agent does not hold the server's signing key; "
         "enroll again");
    return;
  }
  auto order = guard::VerifyOrder(envelope, *key, DeviceID, std::chrono::system_clock::now());
  if (!order) {
    logf("an order to delete a volume was refused: " + order.error().text);
    return;
  }
  if (order->OrderKind != "volume_delete" || order->VolumeID != volume_id) {
    logf("an order to delete a volume was refused: it is for something else");
    return;
  }
  auto existed = guard::DeleteVolume(volume_id);
  if (!existed) {
    logf("volume " + volume_id + " could not be deleted, so it is not confirmed: " +
         existed.error().text);
    return;
  }
  auto ctx = common::Context::with_timeout(common::Context::background(), Times.post_limit);
  if (auto ok = confirmDeleted(ctx, volume_id, *existed); !ok)
    logf("volume " + volume_id + " is deleted, but the server could not be told (it will ask again): " +
         ok.error().text);
  else
    logf("volume " + volume_id + " is deleted and confirmed");
}

}  // namespace corvella_agent::jobrun
