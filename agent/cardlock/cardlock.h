// Sharing the machine's accelerators with the owner's own programs. Sharing is on only when the
// owner names a lock folder (CORVELLA_CARD_LOCKS): each shared card has one lock file there,
// "card-<n>", holding {"agent": name, "pid": process id}, and whoever holds a card's file uses
// that card. The agent takes all shared cards before a customer job, a remote session or a "gpu-"
// workload and gives them back when that work ends; before taking them it asks the owner's job
// queue (when one is configured) whether the owner's own work wants the accelerator soon, and
// gives way if so. The exclusive creation of a lock file is the only mutual exclusion between
// the agent and the owner's programs.
//
// One Guard per agent process; its methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/context.h"
#include "agent/common/error.h"

namespace corvella_agent::cardlock {

inline constexpr std::string_view kInUse = "the accelerator is in use by the machine's owner";

// Who holds a card, as its lock file says.
struct Holder {
  std::string agent;  // "?" when the file cannot be read yet
  int64_t pid = 0;
};

// An answer of the owner's job queue.
struct Reply {
  int status = 0;
  std::string body;
};
// Sends GET `url` with the header "Authorization: <authorization>"; an error when no answer came.
using Client = std::function<common::Result<Reply>(const common::ContextPtr& ctx, const std::string& url,
                                                   const std::string& authorization)>;

class Guard {
 public:
  using Clock = std::chrono::system_clock;

  std::string Dir;                     // the lock folder; empty: sharing is off
  std::string Name = "corvella-device";  // the holder name written into our lock files
  std::vector<int64_t> Cards = {0};    // shared cards, in the order they are taken
  std::string YieldURL;                // the owner's job queue, no trailing "/"; empty: none
  std::string YieldTokenFile;          // file holding the queue's bearer token
  std::chrono::milliseconds Poll{0};   // between two attempts of Acquire; <= 0: 5 s
  std::chrono::milliseconds Settle{0}; // how long Free waits for a card to come free; <= 0: 3 s
  cardlock::Client Client;             // none: libcurl with an overall limit of 5 s
  // none: the system clock. Read for the age of a lock file and the queue's horizon; the waits of
  // Acquire and Free are spans measured on the steady clock.
  std::function<Clock::time_point()> Now;
  std::function<bool(int64_t pid)> Alive;  // none: processAlive

  // Takes every shared card, trying until `wait` has passed. The release function gives them
  // back exactly once, however often it is called. Fails with kInUse, or with the context's own
  // reason when `ctx` ends first. Sharing off: a release that does nothing.
  [[nodiscard]] common::Result<std::function<void()>> Acquire(const common::ContextPtr& ctx,
                                                              std::chrono::milliseconds wait);
  // Whether the accelerator is free of the owner's work now (yes when sharing is off).
  [[nodiscard]] bool Free(const common::ContextPtr& ctx);

  [[nodiscard]] bool on() const { return !Dir.empty(); }

  // The lock file of card `n`.
  [[nodiscard]] std::string file(int64_t n) const;
  // Who holds card `n`; dead holders' files are removed on the way.
  [[nodiscard]] std::optional<Holder> holderOf(int64_t n);
  // Whether some shared card is held by someone other than this agent.
  [[nodiscard]] bool heldByOther();
  // Whether the owner's queue wants the accelerator soon (or cannot be asked).
  [[nodiscard]] bool mustYield(const common::ContextPtr& ctx);

 private:
  bool take(const common::ContextPtr& ctx);
  void give();
  bool claim(int64_t n);
  void release(int64_t n);
  bool mine(const Holder& h) const;
  Clock::time_point now() const { return Now ? Now() : Clock::now(); }

  std::mutex mu_;
  int held_ = 0;
};

// The Guard the environment asks for: none when CORVELLA_CARD_LOCKS is unset or empty; an error
// for a bad CORVELLA_CARDS. A card named twice is taken once.
[[nodiscard]] common::Result<std::shared_ptr<Guard>> FromEnv();

// Whether a process exists (also one of another user).
[[nodiscard]] bool processAlive(int64_t pid);

}  // namespace corvella_agent::cardlock
