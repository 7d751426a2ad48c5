// The service's device WebSocket on the double: "/device/websocket?token=...&vsn=2.0.0".
//
// It speaks the channel protocol as the service does: every frame is a JSON array
// [join ref, ref, topic, event, payload]; a device joins "device:<id>" with "phx_join" and every
// frame that carries a ref is answered with a "phx_reply" frame {"status", "response"} under the
// same refs. The double checks the token, answers joins and socket heartbeats, answers other
// frames as scripted, pushes events on demand and records every frame the device sends. It can
// refuse the upgrade (e.g. 403), hold the upgrade, stop answering, drop the connection and send
// any raw message (oversize, malformed).
//
// Thread-safe; one device connection at a time is driven (a newer one takes over pushes).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/double/double.h"

namespace corvella_testing {

class DeviceSocket {
 public:
  // One frame the device sent.
  struct Frame {
    int connection = 0;          // 1 for the first accepted connection, 2 for the next, ...
    nlohmann::json join_ref;     // text or null
    nlohmann::json ref;          // text or null
    std::string topic;
    std::string event;
    nlohmann::json payload;
    std::string raw;             // the message as received
    std::chrono::steady_clock::time_point at;
  };

  // Registers the route on `service`. `token` is the only token admitted.
  DeviceSocket(ServiceDouble& service, std::string device_id, std::string token);
  ~DeviceSocket();  // ends every open connection
  DeviceSocket(const DeviceSocket&) = delete;
  DeviceSocket& operator=(const DeviceSocket&) = delete;

  std::string topic() const;  // "device:<id>"

  // --- how the double answers ---
  // The join's reply: {"status": "ok", "response": response}. Default response: {}.
  void set_join_response(nlohmann::json response);
  // Refuses joins with {"status": "error", "response": {"reason": reason}}; empty admits again.
  void refuse_joins(std::string reason);
  // The standing reply (the whole {"status", "response"} payload) to frames with `event` on the
  // device topic; nullopt: such frames get no reply. Default for every event: ok with {}.
  void set_reply(const std::string& event, std::optional<nlohmann::json> reply);
  // A reply used once, for the next frame with `event`, before the standing one.
  void reply_once(const std::string& event, nlohmann::json reply);
  // Refuses every upgrade with this HTTP status; 0 admits again.
  void refuse_upgrades(int status);
  // Holds every upgrade request unanswered until released (or the double ends).
  void hold_upgrades(bool hold);
  // While stalled nothing is answered, the join included.
  void stall(bool on);
  // Sees every message the device sends, as received, before anything else; a message for which
  // it gives true is taken by it alone: neither recorded nor answered. Runs on the double's I/O
  // thread as the message arrives. For benchmarks that count many frames; empty: none.
  void set_tap(std::function<bool(const std::string& message)> tap);

  // --- what the double sends (to the newest connection) ---
  // An event [join ref, null, topic, event, payload]; topic empty: the device topic.
  bool push(const std::string& event, const nlohmann::json& payload, const std::string& topic = "");
  // A message exactly as given.
  bool push_raw(const std::string& message);
  // Ends the newest connection at once, without a closing exchange.
  void drop();

  // --- what the double saw ---
  std::vector<Frame> frames() const;
  std::vector<Frame> frames(const std::string& event) const;
  int connections() const;       // accepted connections so far
  int refused_upgrades() const;  // upgrades refused so far
  bool connected() const;        // a connection is open now
  // Waits until `ready` holds for the frames so far; false after `timeout`.
  bool wait_until(const std::function<bool(const std::vector<Frame>&)>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits for the `n`th frame (1-based) with `event` and gives it.
  std::optional<Frame> wait_frame(const std::string& event, size_t n = 1,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `n` connections were accepted.
  bool wait_connections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvella_testing
