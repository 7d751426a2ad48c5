// Pieces of the job runner that only this package (and its tests) use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/common/context.h"
#include "agent/common/error.h"
#include "agent/jobrun/jobrun.h"

namespace corvella_agent::jobrun::internal {

inline constexpr size_t kLogLimit = 204'800;
inline constexpr size_t kMaxOutputs = 20;
inline constexpr int64_t kOutputBytes = 4'194'304;
inline constexpr int64_t kInlineCheckpoint = 3'145'728;
inline constexpr size_t kReplyLimit = 64 * 1024;
inline constexpr std::chrono::milliseconds kCheckpointEvery{15'000};

// ---- texts -------------------------------------------------------------------------------------

// Go's url.PathEscape and url.QueryEscape.
[[nodiscard]] std::string path_escape(std::string_view s);
[[nodiscard]] std::string query_escape(std::string_view s);
[[nodiscard]] std::string base64(std::string_view bytes);
[[nodiscard]] std::string hex(std::string_view bytes);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  [[nodiscard]] std::string hex_digest();  // 64 lower-case hexadecimal digits; once

 private:
  void* ctx_;
};

// ---- HTTP --------------------------------------------------------------------------------------

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent as it is
  int body_fd = -1;                  // or: exactly `body_size` bytes read from here
  int64_t body_size = 0;
  // Told the final status once, before any body byte (or at the end when there is none);
  // answering false stops the transfer (the status is still given back).
  std::function<bool(long)> on_status;
  // Receives the body; answering false stops the transfer (a cap reached, a write failure).
  std::function<bool(std::string_view)> on_data;
};

struct Response {
  long status = 0;
  bool stopped_by_us = false;  // on_status or on_data said stop
  std::string failure;         // the transfer's failure; empty when it completed
  bool bad_address = false;    // the request could not be built from the address
  bool reached = false;        // an answer (status line) arrived
};

// One request under `ctx` (its end aborts) and the settings' time limit, cut to `limit` when
// that is shorter.
[[nodiscard]] Response perform(const Request& req, const HttpSettings& settings,
                               const common::ContextPtr& ctx,
                               std::optional<std::chrono::milliseconds> limit = {});

// Waits `d` between two tries of a post under `ctx`; true when the context ended meanwhile.
[[nodiscard]] inline bool pause_between(const Timing& times, const common::ContextPtr& ctx,
                                        std::chrono::milliseconds d) {
  return times.pause ? times.pause(ctx, d) : ctx->wait_for(d);
}

// ---- the log sink ------------------------------------------------------------------------------

// Keeps the first `max` bytes written; never fails and never blocks the writer.
class Capped {
 public:
  explicit Capped(size_t max = kLogLimit) : max_(max) {}
  size_t Write(std::string_view bytes);
  // The kept bytes, each run of bytes that is not UTF-8 as "?", and a marker line when some were
  // left out.
  [[nodiscard]] std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  size_t max_;
  bool dropped_ = false;
};

// ---- outputs -----------------------------------------------------------------------------------

struct Output {
  std::string name;
  std::string content;  // the file's bytes
};

// The job's output files: regular files directly in `work` with an output name, not handed in as
// checkpoints, at most 20 and 4 MiB in all, in name order. `before_open`, when given, is called
// with each entry's path after it was listed and before it is opened (tests use it to play a job
// that swaps the file meanwhile).
[[nodiscard]] std::vector<Output> collect(
    const std::string& work, const std::set<std::string>& handed_in,
    const std::function<void(const std::string&)>& before_open = {});

// ---- the result body ---------------------------------------------------------------------------

struct Report {
  std::optional<int> exit_code;  // none: the job never ran
  double seconds = 0;
  bool timed_out = false;
  std::string error;
  std::string log;
  std::vector<Output> outputs;
};
// Compact JSON in member order; empty, zero and false members are left out.
[[nodiscard]] std::string to_json(const Report& r);

// ---- checkpoints -------------------------------------------------------------------------------

[[nodiscard]] bool is_checkpoint_name(std::string_view name);
[[nodiscard]] bool is_output_name(std::string_view name);

// The checkpoints of one job.
class Checkpoints {
 public:
  // `spool` is a private folder of ours where large checkpoints are copied before they are sent.
  Checkpoints(const Runner& runner, std::string job_id, std::string spool);
  ~Checkpoints();

  // Starts the periodic looks at `work`; the returned function ends them with a last look.
  [[nodiscard]] std::function<void()> watch(const std::string& work);
  void sweep(const std::string& folder, bool last);
  [[nodiscard]] common::Status handIn(const std::string& path, const std::string& name, bool last);
  [[nodiscard]] std::set<std::string> handedIn() const;

 private:
  struct Reply {
    bool kept = false;
    std::string upload;
  };
  [[nodiscard]] common::Result<Reply> post(const common::ContextPtr& ctx, const std::string& rest,
                                           const std::string& body);

  const Runner& runner_;
  std::string job_id_;
  std::string spool_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> sent_;  // name -> digest last handed in
  common::ContextPtr stop_;                  // ends the periodic looks
  std::thread watcher_;
};

// Whether `path` is mounted as a memory file system according to `mounts` (/proc/mounts).
[[nodiscard]] bool isMemoryFS(const std::string& path, const std::string& mounts = "/proc/mounts");

// A fresh folder "<parent>/<prefix><random>" made with `mode`.
[[nodiscard]] common::Result<std::string> fresh_dir(const std::string& parent,
                                                    const std::string& prefix, mode_t mode);
// Deletes a folder with everything in it, never following links out of it.
void remove_all(const std::string& path);

}  // namespace corvella_agent::jobrun::internal
