// The error reporter: sends the agent's own failures and crashes to an error-report endpoint that
// speaks the Sentry envelope protocol. It is off unless the owner names an endpoint
// (CORVELLA_SENTRY_DSN). Every text is scrubbed of the agent's secrets before it leaves, and at
// most 20 reports leave per run. The reporter never fails its caller.
//
// Threads: one Reporter serves every task. A report is built and posted on the reporting thread
// itself, which it may hold up to the client's 5 s time-out.
#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "agent/common/error.h"

namespace corvella_agent::report {

// The report address from CORVELLA_SENTRY_DSN: unset, empty and "off" all give "" (off).
[[nodiscard]] std::string address_from_environment();

// Texts of a report are cut to this many bytes, at the start of a character.
inline constexpr size_t kTextLimit = 4000;
// Reports sent at most per run.
inline constexpr int kReportLimit = 20;

class Reporter {
 public:
  // Makes the reporter for `dsn`; an empty DSN gives none (nullptr) and no error. `tags` are added
  // to every report; `secrets` are texts that never leave (those shorter than 8 bytes are dropped).
  [[nodiscard]] static common::Result<std::shared_ptr<Reporter>> New(
      std::string_view dsn, std::string release, std::map<std::string, std::string> tags,
      std::vector<std::string> secrets);

  // A report of level "error" with the error's text.
  void Error(std::string_view where, const common::Error& err);

  // A report of level "fatal" for a crash: the fault's text and the stack trace.
  void Fatal(std::string_view where, std::string_view fault, std::string_view stack);

  // Every secret replaced by "[removed]", every byte that is not UTF-8 by U+FFFD, then cut to
  // `kTextLimit` bytes without splitting a character.
  [[nodiscard]] std::string scrub(std::string_view text) const;

  // Sends one report unless the run's limit is reached. Failures are swallowed.
  void send(std::string_view level, std::string_view where, std::string_view message,
            std::optional<std::string_view> stack);

  [[nodiscard]] const std::string& endpoint() const { return endpoint_; }
  [[nodiscard]] const std::string& key() const { return key_; }

  // The time-out of one delivery (5 s).
  std::chrono::milliseconds timeout{5000};

 private:
  Reporter() = default;

  std::string endpoint_;
  std::string key_;
  std::string release_;
  std::map<std::string, std::string> tags_;
  std::vector<std::string> secrets_;
  std::mutex mu_;  // guards sent_
  int sent_ = 0;
};

// Frames kept of a stack.
inline constexpr int kStackFrames = 64;

// The stack of the calling thread, one frame a line, with function names (and files and lines
// where the debug information tells).
[[nodiscard]] std::string stack_trace();

// Records where the exception about to be thrown on this thread is thrown. Programs that link
// the throw hook (agent_throw_hook) call it for every throw.
void note_throw(const std::type_info* type) noexcept;

// Inside a catch block: the stack where the exception being handled was thrown, when the throw
// hook recorded it; else the stack of the calling thread.
[[nodiscard]] std::string thrown_stack_trace();

// Reports the exception that is being handled (call from inside a catch block) as a crash of the
// task at `where`. Does nothing without a reporter.
void report_crash(Reporter* reporter, std::string_view where);

// The reporter of this process, for tasks started deep inside a piece of work; none (reports off)
// until `connect` names one.
void set_process_reporter(std::shared_ptr<Reporter> reporter);
[[nodiscard]] std::shared_ptr<Reporter> process_reporter();

// The catch at the edge of a thread or task that the agent starts: runs `task`; a fault is
// reported under `where` through the process's reporter and ends only this task. True when the
// task ended without a fault.
template <class F>
bool Contain(std::string_view where, F&& task) noexcept {
  try {
    std::forward<F>(task)();
    return true;
  } catch (...) {
    try {
      report_crash(process_reporter().get(), where);
    } catch (...) {
      // The reporter never fails its caller; a report that cannot even be built is dropped.
    }
    return false;
  }
}

// Runs `task`; when it ends with an exception that nothing handled, reports it as a crash under
// `where` and lets it go on: the exception leaves `Recover` unchanged. Without a reporter the
// exception only goes on.
template <class F>
decltype(auto) Recover(Reporter* reporter, std::string_view where, F&& task) {
  try {
    return std::forward<F>(task)();
  } catch (...) {
    report_crash(reporter, where);
    throw;
  }
}

}  // namespace corvella_agent::report
