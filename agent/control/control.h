// The local control API: lets the desktop program on this computer read the agent's status and
// pause or resume it, over HTTP on the loopback interface.
//
// Whoever can read control.json (mode 0600 in the agent's private folder) learns the address and a
// token that is new at every start; each call must name that exact address as its Host, carry no
// Origin header and present the token. The server also owns the owner's pause flag, kept in the
// marker file "paused" so that a pause survives restarts of the agent.
//
// Threads: `Run` blocks the calling thread until its context ends and serves every connection on
// it; each call that passed the checks runs on a thread of its own while it is in flight.
// `Paused` and `set` may be called from any thread. The `status` and `on_pause` callbacks run on
// those call threads, never under the flag's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/common/context.h"
#include "agent/common/error.h"

namespace corvella_agent::control {

// control.json: where the API listens and the token it wants.
struct File {
  std::string address;  // "127.0.0.1:" and the port chosen at this start
  std::string token;    // 64 lower-case hexadecimal characters
  int64_t pid = 0;      // the agent's process id
};

// The answer of every successful call.
struct Status {
  std::string version;
  std::string device_id;
  std::string name;
  std::string server;
  bool connected = false;
  bool paused = false;
  bool can_run_jobs = false;
  nlohmann::ordered_json models;  // the model report; null only when no status callback is set
};

// Compact JSON with the keys in field order; no line feed at the end.
[[nodiscard]] std::string to_json(const File& file);
[[nodiscard]] std::string to_json(const Status& status);

class Server {
 public:
  // Periods of the server, fixed in production; tests shorten them.
  struct Limits {
    std::chrono::milliseconds header_time{5000};     // to read one request's header lines
    std::chrono::milliseconds shutdown_grace{2000};  // for calls in flight when the context ends
    size_t header_bytes = 64 * 1024;                 // larger headers get 431
    size_t connections = 64;  // open at once; beyond it the longest-waiting idle one gives way
  };

  // `dir` is the agent's home folder: it holds control.json and the pause marker.
  explicit Server(std::string dir);
  Server(std::string dir, Limits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before `Run`.
  std::function<Status()> status;          // fills the status answer
  std::function<void(bool)> on_pause;      // told after every change of the flag
  std::function<void(std::string_view)> logf;

  // Reads the pause marker once: paused when anything exists under the name "paused" in the folder.
  void Open();

  // The owner's pause flag. On an absent server (control API off) the answer is false.
  [[nodiscard]] bool Paused() const;
  [[nodiscard]] static bool Paused(const Server* server) { return server && server->Paused(); }

  // Changes the flag and the marker; nothing happens when the flag already has this value.
  // Changes run one at a time, each with its `on_pause` call, in the order they were asked for.
  [[nodiscard]] common::Status set(bool paused);

  // Writes control.json, serves until `ctx` ends, then removes control.json. `ready`, when given,
  // is told the file's content once it is in place.
  [[nodiscard]] common::Status Run(const common::ContextPtr& ctx,
                                   std::function<void(const File&)> ready = {});

  // Paths of control.json and of the pause marker.
  [[nodiscard]] std::string file() const { return dir_ + "/control.json"; }
  [[nodiscard]] std::string mark() const { return dir_ + "/paused"; }

 private:
  std::string dir_;
  Limits limits_;
  mutable std::mutex mu_;     // guards paused_ and the marker
  std::mutex change_mu_;      // one change (marker and on_pause) at a time
  bool paused_ = false;
};

}  // namespace corvella_agent::control
