// The server link: the agent's one lasting connection to the service.
//
// A WebSocket on "/device/websocket" of the server's address carries a channel protocol of
// JSON-array frames [join ref, ref, topic, event, payload] on one topic per device
// ("device:<id>"). `Client::Run` keeps opening connections with back-off until its context ends or
// the service refuses the device's token. On each connection one loop joins the device topic,
// sends socket heartbeats and the live readings on the service's period, answers reconcile
// requests, and hands the service's events (tasks, jobs, sessions, volume deletions, model orders,
// inference) to the callbacks below.
//
// Threads: `Run` runs on the caller's thread, which also drives the connection's loop. The
// callbacks `Readings`, `Inspect`, `Workloads`, `Job`, `Infer` and `InferStream` run on threads
// that the link keeps and reuses (so that socket heartbeats never wait on them); `Models`,
// `OnConnected`, `OnManifestKey`, `AccessEnd` and `ModelOrder` run on the loop's thread; `Access`
// and `VolumeDelete`, which may last long, run on threads of their own. Every callback must be
// safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/common/context.h"
#include "agent/common/error.h"
#include "agent/common/signal.h"

namespace corvella_agent::link {

// One accelerator's live figures; a field without a value is sent as null.
struct GPUReading {
  std::optional<double> util_pct;
  std::optional<double> memory_used_mb;
  std::optional<double> memory_total_mb;
  std::optional<double> temperature_c;
  std::optional<double> power_w;
};

// The live readings as the `Readings` callback sees them.
struct Readings {
  std::string State = "idle";               // "idle" or "paused"; the loop puts "running" itself
  std::optional<int> SharePct;              // sent only when set
  std::optional<std::vector<GPUReading>> GPUs;  // none: no "gpus" and no "power_w" keys
  std::optional<double> PowerW;
  std::optional<double> NetRxKbps;          // the two rates are sent only when both are known
  std::optional<double> NetTxKbps;
};

// A built-in task: its input value to its result value, or an error whose text is the refusal.
using Workload = std::function<common::Result<nlohmann::json>(const common::ContextPtr& ctx,
                                                              const nlohmann::json& input)>;

// The answer to one inference request: an HTTP status and a JSON body (raw text; empty is null).
struct InferAnswer {
  int status = 0;
  std::string body;
};

// Hands pieces of a streamed answer to the link; fails once the request has been cancelled. Waits
// while the request has a window's worth of pieces (`Tuning::infer_window`) still to send.
class Emit {
 public:
  using Put = std::function<common::Status(const std::string& piece, bool checked)>;
  explicit Emit(Put put) : put_(std::move(put)) {}

  // Any text: one JSON value goes as it is, without the white space around it; anything else goes
  // as a JSON string.
  common::Status operator()(const std::string& chunk) const { return put_(chunk, false); }
  // A piece the caller has already checked: one JSON value with no white space around it. The
  // link sends it without reading it again.
  common::Status checked(const std::string& piece) const { return put_(piece, true); }

 private:
  Put put_;
};

// Periods and limits of the link. The defaults are the service's; tests shorten them.
struct Tuning {
  std::chrono::nanoseconds open_limit = std::chrono::seconds(20);   // opening one WebSocket
  std::chrono::nanoseconds join_limit = std::chrono::seconds(20);   // the join's answer
  std::chrono::nanoseconds write_limit = std::chrono::seconds(10);  // one message written
  std::chrono::nanoseconds socket_heartbeat = std::chrono::seconds(30);
  std::chrono::nanoseconds readings_period = std::chrono::seconds(30);  // until the service sets one
  std::chrono::nanoseconds second = std::chrono::seconds(1);        // unit of "heartbeat_sec"
  std::chrono::nanoseconds millisecond = std::chrono::milliseconds(1);  // unit of "retry_ms"
  std::size_t max_message = 1 << 20;  // incoming message limit in bytes
  int max_sessions = 8;
  int max_deletions = 4;
  int max_inferences = 4;
  // Pieces of one streamed answer that may wait to be sent.
  int infer_window = 16;
  // Uniform draws in [0, 1] for the back-off's jitter; empty: a random source.
  std::function<double()> jitter;
  // The clock that measures how long a connection lasted, for the back-off's reset; empty: the
  // steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// The link's one error that ends `Run` for good.
inline constexpr const char* kTokenRefused = "the server refused this device: its token is no longer valid";

class Client {
 public:
  std::string Server;    // the service's base URL
  std::string DeviceID;  // this device's id
  std::string Token;     // the device token
  // The live readings; absent: state "idle" and nothing else.
  std::function<link::Readings()> Readings;
  // Whether `Readings` may wait (a check that waits for the accelerator to come free, or asks
  // another program): it then runs on a kept thread and its answer comes back to the loop; when
  // it never waits it runs on the loop itself, which then hands nothing off.
  bool ReadingsWait = true;
  // The log (one finished message per call); absent: nothing is logged.
  std::function<void(const std::string& message)> Logf;
  // The hardware report sent after each join; absent: none is sent.
  std::function<nlohmann::ordered_json(const common::ContextPtr& ctx)> Inspect;
  // The built-in tasks by name; the names are also reported in the readings.
  std::map<std::string, Workload> Workloads;
  // Runs one customer job to its end (its result travels outside the link); absent: no jobs.
  std::function<void(const common::ContextPtr& ctx, const std::string& job_id,
                     const std::string& envelope)> Job;
  bool CanRunJobs = false;  // whether this machine can box customer jobs
  // Told the signing key named in a join answer.
  std::function<void(const std::string& key)> OnManifestKey;
  // Told true when a join succeeds and false when that connection ends.
  std::function<void(bool connected)> OnConnected;
  // Runs one interactive session to its end; absent: sessions are refused.
  std::function<void(const common::ContextPtr& ctx, const std::string& session_id,
                     const std::string& envelope)> Access;
  // Ends a running session.
  std::function<void(const std::string& session_id)> AccessEnd;
  // Answers one inference request; absent: every request gets 404.
  std::function<InferAnswer(const common::ContextPtr& ctx, const std::string& model,
                            const std::string& body)> Infer;
  // Answers a streamed request, calling emit once per piece.
  std::function<InferAnswer(const common::ContextPtr& ctx, const std::string& model,
                            const std::string& body, const Emit& emit)> InferStream;
  // The model report sent after each join and on every change.
  std::function<nlohmann::ordered_json()> Models;
  // A signal means the model report changed; absent: never.
  std::shared_ptr<common::Signal> ModelsChanged;
  // Installs ("install") or removes ("remove") a hosted model; only checks and starts the work.
  // Absent: every order fails with "no_runtime".
  std::function<common::Status(const std::string& verb, const std::string& order)> ModelOrder;
  // Deletes one volume; absent: deletions are ignored.
  std::function<void(const common::ContextPtr& ctx, const std::string& volume_id,
                     const std::string& envelope)> VolumeDelete;
  // Told of a fault (an exception) that ended one piece of the link's work: a task, an inference,
  // a session, a deletion, the gathering of readings. Called inside the handler of the fault, so
  // that the fault can be read; the link then goes on.
  std::function<void(std::string_view where)> Crashed;
  std::chrono::nanoseconds MinBackoff{0};  // first wait after a lost connection; zero: 1 s
  std::chrono::nanoseconds MaxBackoff{0};  // longest wait; zero: 60 s
  Tuning tuning;

  Client();
  // Waits for the helper threads the link started (tasks, inferences, sessions, deletions), which
  // end with their contexts.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Keeps the link until `ctx` ends (gives the context's error) or the service refuses the
  // device's token (gives `kTokenRefused`). Every other failure is retried with back-off.
  [[nodiscard]] common::Status Run(const common::ContextPtr& ctx);

  // Side tasks: bodies that outlive the connection that started them, counted against a limit.
  // Gives false, starting nothing, when `counter` is at `limit`.
  enum class Side { sessions, deleting };
  bool start_side(Side counter, int limit, std::function<void(const common::ContextPtr& life)> body);
  // The side tasks running now.
  [[nodiscard]] int side_count(Side counter) const;
  // The threads kept to run tasks, jobs, inferences and the gathering of readings.
  [[nodiscard]] std::size_t worker_threads() const;

  struct Shared;  // the state that helper threads share with the client

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvella_agent::link
