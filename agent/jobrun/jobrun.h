// The job runner: carries a customer job from the server's `job` event to the result the server
// waits for. It checks the signed envelope, downloads the job's code from the server and its data
// from storage, runs the job in the isolation box with a capped log and a checkpoint watcher,
// gathers the job's small output files and posts one result. A job that is not to run at all gets
// a refusal instead. The same runner carries out ordered volume deletions.
//
// Threads: `Run` and `Refuse` are called on the link's job task, one job at a time; `VolumeDelete`
// on side tasks of its own, several at once. `SetServerKey` may be called from the link's loop at
// any time. The other fields are set once, before the first call.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/common/context.h"
#include "agent/common/error.h"

namespace corvella_agent::jobrun {

namespace internal {
struct Report;
}

// Settings of the runner's HTTP client.
struct HttpSettings {
  std::chrono::milliseconds timeout{300'000};  // overall limit of each request
  std::string ca_file;                         // extra trust anchors (tests); empty: the system's
};

// Periods that tests shorten; fixed in production.
struct Timing {
  std::chrono::milliseconds retry_step{2000};       // waits between result posts: 1x, then 2x
  std::chrono::milliseconds post_limit{60'000};     // a result or a confirmation, all tries
  std::chrono::milliseconds hand_in_limit{600'000};  // one checkpoint, all its requests
  std::chrono::milliseconds settle{2000};            // a checkpoint must be this old
  // Waits between tries of a post; true when the context ended meanwhile. None: waits on the
  // context. Tests put their own here to see the waits without spending them.
  std::function<bool(const common::ContextPtr&, std::chrono::milliseconds)> pause;
};

class Runner {
 public:
  std::string Server;       // the service's base URL (trailing '/' ignored)
  std::string DeviceID;
  std::string Token;        // sent as a bearer token to the server only; never logged
  std::string Interpreter = "python3";
  HttpSettings HTTP;
  std::function<void(std::string_view)> Logf;
  std::chrono::milliseconds CheckpointEvery{0};  // zero or less: 15 s
  Timing Times;
  // Where job data lives; tests point this at a folder of their own.
  std::string MemoryRoot = "/dev/shm";
  std::string MountsFile = "/proc/mounts";

  // The pinned server signing key (64 hexadecimal digits), read and written under a lock: the
  // link may pin it while a job or a deletion runs.
  [[nodiscard]] std::string ServerKey() const;
  void SetServerKey(std::string key);

  // Runs the job and posts its result.
  void Run(const common::ContextPtr& ctx, const std::string& job_id, const std::string& envelope);
  // Posts an error-only result without running anything.
  void Refuse(const std::string& job_id, const std::string& reason);
  // Verifies the order, deletes the volume and confirms the deletion to the server.
  void VolumeDelete(const common::ContextPtr& ctx, const std::string& volume_id,
                    const std::string& envelope);

  // ---- the steps, open to the tests of this package --------------------------------------------

  // Everything up to the result: the body to post.
  [[nodiscard]] internal::Report run(const common::ContextPtr& ctx, const std::string& job_id,
                                     const std::string& envelope);
  // The job's address: Server, "/api/v1/device/jobs/", the escaped job id, "/" and `rest`.
  [[nodiscard]] std::string url(std::string_view job_id, std::string_view rest) const;
  // The error with the device token replaced by "[token]".
  [[nodiscard]] common::Error redact(common::Error err) const;
  void logf(const std::string& line) const;

  // Downloads one code file into `dest` (created exclusively), at most size + 1 bytes.
  [[nodiscard]] common::Status fetch(const common::ContextPtr& ctx, std::string_view job_id,
                                     std::string_view name, int64_t size, const std::string& dest);
  // Downloads one data file from storage into `data_dir`/`path` and proves its size and digest.
  [[nodiscard]] common::Status fetchData(const common::ContextPtr& ctx, std::string_view job_id,
                                         const std::string& data_dir, const std::string& path,
                                         const std::string& digest, int64_t size);
  // Posts a result body with up to 3 tries.
  [[nodiscard]] common::Status send(const common::ContextPtr& ctx, std::string_view job_id,
                                    const std::string& body);
  // A fresh private folder in memory for a job's data: the holder (only our user may enter) and
  // the data folder in it. Delete the holder when done.
  struct MemoryDir {
    std::string holder;
    std::string data;
  };
  [[nodiscard]] common::Result<MemoryDir> memoryDir() const;
  [[nodiscard]] common::Status confirmDeleted(const common::ContextPtr& ctx,
                                              std::string_view volume_id, bool existed);

 private:
  // Posts `body` to `url` with up to 3 tries, waiting longer after each; a 404 ends it with `gone`.
  [[nodiscard]] common::Status post(const common::ContextPtr& ctx, const std::string& url,
                                    const std::string& body, const std::string& gone);

  mutable std::mutex key_mu_;
  std::string server_key_;
};

}  // namespace corvella_agent::jobrun
