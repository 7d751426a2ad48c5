// Error and crash reports of the desktop program, sent as Sentry envelopes.
//
// A `Reporter` exists only when CORVELLA_SENTRY_DSN names a usable report address. Every text that
// leaves the computer is scrubbed first (tokens, e-mail addresses and this computer's private words
// are replaced; each text is cut to 4000 characters). Each distinct report (level, place, message)
// goes out once per run, at most 20 per run, each from a detached thread of its own; nobody looks at
// the result.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/panic.h"

namespace corvella_desktop::report {

// The two prefixes of the service's tokens: device tokens (given to the agent at enrollment) and
// every other token of the service.
inline constexpr std::string_view device_token_prefix = "cvd_";
inline constexpr std::string_view service_token_prefix = "cvs_";

inline constexpr std::size_t text_limit = 4000;  // characters per scrubbed text
inline constexpr uint64_t reports_per_run = 20;
inline constexpr std::size_t shortest_private_word = 4;  // bytes

// Where reports go, read from the report address.
struct Address {
  std::string endpoint;  // scheme://host[:port]/api/<project>/envelope/
  std::string key;       // the address's user name, as written
  friend bool operator==(const Address&, const Address&) = default;
};

// The report address in `dsn` (already read from the environment), or none: unset, blank, "off",
// not a URL, no host, no user name, no project, a scheme other than https or http, or http to a
// host other than 127.0.0.1 and localhost.
[[nodiscard]] std::optional<Address> report_address(std::optional<std::string_view> dsn);

// The private words, in this order: the home folder, the computer name, the machine name made from
// it; each only when it is at least 4 bytes long.
[[nodiscard]] std::vector<std::string> private_words(std::optional<std::string> home,
                                                     std::string_view computer_name,
                                                     std::string_view machine_name);
// HOME when set and not empty, else the account's home folder; broken UTF-8 repaired.
[[nodiscard]] std::optional<std::string> home_folder();

// What one send thread gets: the address, the authentication header value and the envelope.
struct Outgoing {
  std::string endpoint;
  std::string auth;
  std::string envelope;
};
// Hands an envelope over for sending; the default starts a detached thread (send_report_blocking).
using Sender = std::function<void(Outgoing)>;

class Reporter {
 public:
  Reporter(Address address, bool enabled, std::vector<std::string> private_words, Sender sender = {});

  const std::string& endpoint() const { return address_.endpoint; }
  const std::string& key() const { return address_.key; }
  const std::vector<std::string>& words() const { return private_words_; }
  bool enabled() const { return enabled_.load(); }

  // Scrubs, drops repeats and reports past the 20th, builds the envelope and hands it to the sender.
  // Never waits for the network. `level` is "fatal" or "error".
  void send_report(std::string_view level, std::string_view place, std::string_view message);
  // Stores `on` (an atomic swap); gives the previous value.
  bool set_reports_enabled(bool on);
  [[nodiscard]] std::string scrub_text(std::string_view text) const;

 private:
  Address address_;
  std::vector<std::string> private_words_;
  std::vector<std::string> lower_words_;
  Sender sender_;
  std::atomic<uint64_t> count_{0};
  std::mutex mu_;
  std::vector<std::string> fingerprints_;
  std::atomic<bool> enabled_;
};

// The reporter of this run, or none: reads CORVELLA_SENTRY_DSN; `no_crash_reports` is the saved
// switch (settings.json), `words` the private words. Never fails.
[[nodiscard]] std::shared_ptr<Reporter> open_reporter(bool no_crash_reports, std::vector<std::string> words);

// The process-wide slot that the supervision tick reads; set once by the setup step.
void set_process_reporter(std::shared_ptr<Reporter> reporter);
[[nodiscard]] std::shared_ptr<Reporter> process_reporter();

// Body of a report thread started by a caller: an "error" report, then the share is released.
void report_on_thread(std::shared_ptr<Reporter> reporter, std::string place, std::string message);

// Installs the reporter's panic hook in front of the one installed now.
void install_panic_hook(std::shared_ptr<Reporter> reporter);
// The hook's body: a "fatal" report of the panic.
void on_panic(Reporter& reporter, const lib::Panic& panic);
// "file:line" of a panic's location (backslashes made slashes, shortened), or "unknown".
[[nodiscard]] std::string panic_place(const lib::Panic& panic);

// One half of an event id: SipHash-1-3 under the process's random keys of the time in nanoseconds
// (16 bytes little-endian), the half number (8 bytes) and the next value of a process-wide counter.
[[nodiscard]] uint64_t event_id_half(unsigned __int128 nanos, uint64_t half);
// SipHash-1-3 of `data` under the keys k0, k1; `siphash` with other round counts.
[[nodiscard]] uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data);
[[nodiscard]] uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view data, int c_rounds, int d_rounds);

// The three lines of an envelope for one event.
[[nodiscard]] std::string build_envelope(std::string_view event_id, std::string_view level, std::string_view place,
                                         std::string_view message, uint64_t timestamp);
[[nodiscard]] std::string auth_header(std::string_view key);

// The body of a send thread, and its one request: POST with a 5-second limit; the outcome is
// dropped.
void send_report_blocking(Outgoing outgoing);
void post_envelope(const Outgoing& outgoing);

}  // namespace corvella_desktop::report
