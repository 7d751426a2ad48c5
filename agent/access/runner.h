// Interactive sessions for customers: a terminal or a notebook server carried over the service's
// relay, or an SSH login to this machine's own SSH server through a forced-command key.
//
// The service orders a session with a signed order; `Run` verifies it, registers the session as
// live, runs it in its box until it expires, is ended (`End`), loses its customer or the agent
// stops, and logs the outcome. One `Runner` serves the whole agent process; `Run` is called from a
// task per session and `End` from the link, concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/access/isolation.h"
#include "agent/access/ssh.h"
#include "agent/common/context.h"
#include "agent/common/error.h"
#include "agent/guard/manifest.h"

namespace corvella_agent::access {

class Place;
class Socket;
struct NotebookStart;

// The periods and limits of sessions. Tests shorten them; the agent uses the defaults.
struct Timing {
  std::chrono::milliseconds relay_open{20000};     // opening the relay connection
  std::chrono::milliseconds relay_answer{20000};   // waiting for the relay's answer to the hello
  std::chrono::milliseconds relay_send{30000};     // one message to the relay
  std::chrono::milliseconds close{5000};           // the closing handshake with the relay
  std::chrono::milliseconds report_budget{60000};  // the whole ready report
  std::chrono::milliseconds report_first_wait{2000};
  std::chrono::milliseconds report_second_wait{4000};
  std::chrono::milliseconds shell_grace{5000};      // a stopped shell's time before it is killed
  std::chrono::milliseconds shell_exit_wait{15000};  // waiting for a stopped shell's exit code
  std::chrono::milliseconds notebook_ready{90000};  // waiting for the notebook server to answer
  std::chrono::milliseconds notebook_poll{250};
  std::chrono::milliseconds notebook_stop{10000};
  std::chrono::milliseconds notebook_request{120000};
  std::chrono::milliseconds notebook_stream_open{30000};
  std::chrono::milliseconds login_stop{10000};  // SSH logins of an ended session, before a kill
};

// Starts the notebook server for a session; gives the function that stops it.
using NotebookStarter = std::function<common::Result<std::function<void()>>(
    const common::ContextPtr& ctx, const NotebookStart& start)>;

class Runner {
 public:
  std::string Server;    // the service's base URL
  std::string DeviceID;  // this machine's device id
  std::string Token;     // the device token; never logged
  // The pinned server signing key as 64 hexadecimal digits; none or a bad value means no key.
  std::function<std::optional<std::string>()> Key;
  access::SSH SSH;
  std::function<void(const std::string&)> Logf;  // none: no log lines
  NotebookStarter jupyter;                       // none: the built-in starter
  Timing timing;
  std::shared_ptr<Isolation> isolation = machine_isolation();

  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Allows sessions without the box, only against a server on this machine (http://localhost or
  // http://127.0.0.1).
  [[nodiscard]] common::Status AllowOpenSessions();
  bool open() const { return open_; }

  // The session kinds this machine gives, in order: "terminal", "notebook", "ssh".
  [[nodiscard]] std::vector<std::string> Kinds() const;

  // Verifies the order in `envelope` for session `session_id` and runs the session to its end.
  void Run(const common::ContextPtr& ctx, const std::string& session_id, const std::string& envelope);

  // Ends the live session `session_id`; an id that is not live does nothing.
  void End(const std::string& session_id);

  // --- for the session kinds and tests ---

  // The box of one session.
  [[nodiscard]] common::Result<std::unique_ptr<Place>> place(const common::ContextPtr& ctx,
                                                             const guard::Order& order, bool tty) const;
  // Connects to the relay and runs a terminal or notebook session over it.
  [[nodiscard]] common::Status relay(const common::ContextPtr& ctx, const guard::Order& order);
  // The ready report of an SSH session.
  [[nodiscard]] common::Status report(const std::string& session_id, const std::string& body) const;
  // An error's text with the device token replaced by "[token]".
  [[nodiscard]] std::string redact(const common::Error& error) const;

  [[nodiscard]] common::Status terminal(const common::ContextPtr& ctx, Socket& socket,
                                        const guard::Order& order);
  [[nodiscard]] common::Status notebook(const common::ContextPtr& ctx, Socket& socket,
                                        const guard::Order& order);
  [[nodiscard]] common::Status ssh(const common::ContextPtr& ctx, const guard::Order& order);

  // The live session ids (for tests and the report of what runs).
  [[nodiscard]] std::vector<std::string> live() const;

 private:
  void logf(const std::string& line) const {
    if (Logf) Logf(line);
  }

  bool open_ = false;
  mutable std::mutex mu_;
  std::map<std::string, std::function<void()>> live_;
};

}  // namespace corvella_agent::access
