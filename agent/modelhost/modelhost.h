// Hosted models: models the service orders onto this machine. For each one the host downloads one
// model file (resuming a partial download, checking its SHA-256), runs one model runtime process
// on a loopback port with a fresh access key, restarts it when it stops and gives up when it keeps
// stopping, and forwards inference to it through the same proxy as the owner's model servers. The
// list survives restarts in installed.json; every change of the model report is signalled.
//
// Threads: every public member may be called from any thread. Each hosted model has one task (a
// thread) at a time, plus one watcher thread while its runtime lives; none of them holds the
// host's lock while it waits on the network, a process or a health answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/common/context.h"
#include "agent/common/error.h"
#include "agent/models/models.h"

namespace corvella_agent::modelhost {

// The host of the public model hub from which the service orders model files.
inline constexpr const char* kModelHub = "huggingface.co";
inline constexpr size_t kMaxHosted = 4;
inline constexpr int64_t kMaxModelBytes = 68'719'476'736;  // 64 GiB
inline constexpr int64_t kDefaultContext = 4096;

// Refusal words of model orders, sent to the service as they stand.
inline constexpr const char* kInvalid = "invalid";
inline constexpr const char* kTaken = "taken";
inline constexpr const char* kTooMany = "too_many";
inline constexpr const char* kNoRuntime = "no_runtime";
inline constexpr const char* kNotFound = "not_found";
// An order that could not be written to installed.json, so would not survive a restart.
inline constexpr const char* kNotSaved = "not_saved";

// A model as the service orders it and as installed.json keeps it.
struct Spec {
  std::string name;
  std::string url;
  std::string sha256;
  int64_t size_bytes = 0;
  int64_t context_tokens = 0;
};

// One hosted model in the report.
struct Status {
  std::string name;
  std::string state;  // downloading, verifying, starting, ready, failed
  int64_t done_bytes = 0;
  int64_t total_bytes = 0;
  std::string detail;  // left out of the JSON when empty
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The model report: {"runtime", "models" (ready ones), "installs"}.
struct Report {
  bool runtime = false;
  std::vector<models::Listed> models;
  std::vector<Status> installs;
  // Puts the owner's models in front of the hosted ones, as every caller sends the report.
  void put_first(const std::vector<models::Listed>& owner);
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// A queue with room for one signal: a signal sent while one waits merges with it.
class Changes {
 public:
  void signal();  // never waits
  bool take();    // takes the waiting signal; false when none waits
  // Waits up to `limit` for a signal (or until `ctx` ends) and takes it.
  bool wait(const common::ContextPtr& ctx, std::chrono::milliseconds limit);
  // Runs `f` after every signal (from the signalling thread, no lock held), e.g. to wake an event
  // loop that then calls `take`.
  void set_waker(std::function<void()> f);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  std::function<void()> waker_;
};

// Every period and limit of the host; tests shorten them. A start wait or progress period of zero
// or less means the default.
struct Timing {
  std::chrono::milliseconds start_wait{600'000};    // a runtime's time to become healthy
  std::chrono::milliseconds progress{5'000};        // download progress signals at most this often
  std::chrono::milliseconds restart_step{5'000};    // wait n × this after the n-th quick stop
  std::chrono::milliseconds quick_run{300'000};     // a run at most this long counts as a quick stop
  std::chrono::milliseconds health_every{500};      // between health checks
  std::chrono::milliseconds health_timeout{3'000};  // one health request
  std::chrono::milliseconds output_grace{5'000};    // for a stopped runtime's output to close
  // A download moving fewer than `low_speed_bytes` in `low_speed_time` is stopped (kept for resume).
  std::chrono::milliseconds low_speed_time{60'000};
  int64_t low_speed_bytes = 1024;
};

struct Config {
  std::string dir;                                    // model files, partial files, keys, installed.json
  std::string runtime;                                // the model runtime program
  std::vector<std::string> runtime_args{"-ngl", "999"};
  std::vector<std::string> hosts;                     // allowed download hosts; empty: kModelHub alone
  std::function<bool(const std::string&)> is_taken;   // the owner's list already has the name
  std::function<void(const std::string&)> logf;       // log lines; none: not logged
  std::string ca_file;                                // download trust anchors; empty: the system's
  models::Limits proxy;                               // limits of inference to hosted models
  Timing timing;
  // Called after every state change of a model, outside the lock (tests follow the states).
  std::function<void(const std::string& name, const std::string& state, const std::string& detail)> observer;
};

// The configuration from CORVELLA_MODEL_RUNTIME, CORVELLA_MODEL_DIR and CORVELLA_MODEL_RUNTIME_ARGS,
// falling back on the given defaults; none when no runtime is named at all.
[[nodiscard]] std::optional<Config> config_from_env(const std::string& default_runtime,
                                                    const std::string& default_dir);

class Host {
 public:
  explicit Host(Config config);
  ~Host();  // stops every model task and runtime and waits for them
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Checks the runtime, makes the folder, reads installed.json and starts its models under `life`.
  [[nodiscard]] common::Status start(const common::ContextPtr& life);

  // Orders; the error text is the refusal word.
  [[nodiscard]] common::Status install(Spec spec);
  [[nodiscard]] common::Status remove(const std::string& name);

  [[nodiscard]] Report report();
  Changes& changes() { return changes_; }

  // Stops every model task and runtime and returns when they have ended; resume starts them again.
  void pause();
  void resume();

  // Answers inference for a hosted model: none when no model of that name is hosted. With a sender
  // the answer is streamed.
  [[nodiscard]] std::optional<models::Answer> chat_stream(const common::ContextPtr& ctx, const std::string& name,
                                                          std::string_view body, const models::Sender* send);

  [[nodiscard]] const Config& config() const { return config_; }
  [[nodiscard]] std::string model_file(const std::string& name) const;
  [[nodiscard]] std::string key_file(const std::string& name) const;

 private:
  struct Item;
  struct Latch;
  using ItemPtr = std::shared_ptr<Item>;

  common::Status check(const Spec& spec) const;
  void begin(const Spec& spec, bool verified);
  void launch(const ItemPtr& item);
  void drop(ItemPtr item);  // by value: the list's own pointer goes while it runs
  common::Status save_list(const std::vector<std::pair<Spec, bool>>& list);
  void save();
  void set(const ItemPtr& item, const std::string& state, const std::string& detail);
  void log(const std::string& line) const;
  void spawn(std::function<void()> f);

  void run(const common::ContextPtr& ctx, const ItemPtr& item);
  common::Status fetch(const common::ContextPtr& ctx, const ItemPtr& item);
  void serve(const common::ContextPtr& ctx, const ItemPtr& item);
  std::string stem(const std::string& name) const;
  std::string installed_path() const;

  Config config_;
  Changes changes_;

  std::mutex mu_;
  bool started_ = false;
  bool paused_ = false;
  std::map<std::string, ItemPtr> items_;
  std::vector<std::string> order_;
  common::ContextPtr life_;
  // The task of the last model launched for each file name, so that a model's next task never
  // works on its files while an earlier one is still ending.
  std::map<std::string, std::shared_ptr<Latch>> last_task_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

// A model order as the link hands it over: verb "install" with {"name","url","sha256",
// "size_bytes","context_tokens"} or "remove" with {"name"}. An order that does not read, or another
// verb, is refused with "invalid"; with no host, installs are refused with "no_runtime" and
// removals with "not_found".
[[nodiscard]] common::Status order(Host* host, const std::string& verb, std::string_view order_json);

// Reads the text of installed.json: its records in order, each with its "verified" flag. Empty text
// (or only white space, or null) is an empty list; none when the text is damaged (not a list of
// records).
[[nodiscard]] std::optional<std::vector<std::pair<Spec, bool>>> read_installed(std::string_view text);

// The answer to inference while the owner has paused the machine.
[[nodiscard]] models::Answer paused_answer();

}  // namespace corvella_agent::modelhost
