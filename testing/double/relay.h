// The service's session relay and the ready report of SSH sessions, as the double serves them.
//
// Relay: WebSocket at /device/relay with "Authorization: Bearer <device token>". The agent's first
// message is the hello {"session": <id>}; the relay answers {"ok": true} and then carries the
// session's own messages (text JSON and binary), or refuses with {"ok": false, "error": <text>}.
// Tests pick the answer, then talk to an accepted connection from their own thread.
//
// Ready report: POST /api/v1/device/access/<session>/ready with a JSON body; the double records
// every report and answers the scripted statuses in turn (200 when none are scripted).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/double/double.h"

namespace corvella_testing {

// One accepted relay connection. Usable from any thread until it is finished (or destroyed).
class RelayConn {
 public:
  ~RelayConn() { finish(); }

  const std::string& session() const { return session_; }
  bool send_json(const nlohmann::json& v) { return peer_->send_text(v.dump()); }
  bool send_text(const std::string& t) { return peer_->send_text(t); }
  bool send_binary(const std::string& b) { return peer_->send_binary(b); }
  // The next message, or nothing when the agent closed the connection or `timeout` passed.
  std::optional<WsPeer::Message> read(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return peer_->read(timeout);
  }
  // The next text message read as JSON, skipping binary ones (collected in `output`).
  std::optional<nlohmann::json> next_json(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Binary messages skipped by `next_json`, concatenated.
  std::string output;
  // Reads (collecting binary messages into `output`) until `needle` appears there.
  bool wait_output(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the connection ended with the agent's closing handshake (or drop) before `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void close(uint16_t code = 1000, const std::string& reason = "") { peer_->close(code, reason); }
  void drop() { peer_->drop(); }
  // Lets the connection's handler return (the double then ends the connection).
  void finish();

 private:
  friend class Relay;
  WsPeer* peer_ = nullptr;
  std::string session_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::deque<nlohmann::json> pending_;  // text messages read by `wait_output`
};

class Relay {
 public:
  enum class Answer { accept, refuse, silent, garbage };
  // Registers /device/relay on `d`, admitting only "Bearer <token>".
  Relay(ServiceDouble& d, std::string token);
  ~Relay();

  // How the relay answers the next hellos.
  void answer(Answer a, std::string error = "");
  // The hellos received so far (raw text).
  std::vector<std::string> hellos() const;
  // Waits for an accepted connection of `session`.
  std::shared_ptr<RelayConn> wait(const std::string& session,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Answer answer = Answer::accept;
    std::string error;
    std::vector<std::string> hellos;
    std::map<std::string, std::shared_ptr<RelayConn>> accepted;
    std::vector<std::shared_ptr<RelayConn>> all;
    bool closing = false;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

struct ReadyReport {
  std::string session;
  std::string authorization;
  std::string content_type;
  nlohmann::json body;
};

class ReadyReports {
 public:
  explicit ReadyReports(ServiceDouble& d);
  // Statuses answered in turn; the last one repeats.
  void script(std::vector<int> statuses);
  std::vector<ReadyReport> reports() const;
  bool wait(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> statuses{200};
    size_t next = 0;
    std::vector<ReadyReport> reports;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace corvella_testing
