// A blocking WebSocket client for the sessions: the relay connection to the service (ws:// or
// wss://) and the streams to a notebook server on a Unix socket. Each connection runs its I/O on a
// thread of its own; the calls below may come from any thread. Sends are serialised (whole
// messages, one write in flight); at most one `read` may wait at a time.
//
// A read or send that is abandoned (its context ended or its time ran out) drops the connection:
// a WebSocket stream cannot be resumed halfway through a message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/common/context.h"
#include "agent/common/error.h"

namespace corvella_agent::access {

class WsClient {
 public:
  struct Dial {
    std::string url;          // ws://host[:port]/path or wss://...; with `unix_socket`, ws://host/path
    std::string unix_socket;  // when set, the connection goes to this socket whatever the host
    std::string host;         // Host header; empty: from the address
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> protocols;  // offered subprotocols
    size_t read_limit = 16 << 20;        // largest incoming message
    std::chrono::milliseconds timeout{20000};  // for the whole opening
  };
  struct Message {
    std::string data;
    bool binary = false;
  };

  virtual ~WsClient() = default;

  // Opens a connection under `ctx`. Errors read like "dial tcp 127.0.0.1:1: connection refused".
  [[nodiscard]] static common::Result<std::unique_ptr<WsClient>> dial(const Dial& dial,
                                                                       const common::ContextPtr& ctx);

  // Sends one whole message within `limit` and while `ctx` runs.
  [[nodiscard]] virtual common::Status send(std::string data, bool binary, const common::ContextPtr& ctx,
                                            std::chrono::milliseconds limit) = 0;
  // Waits for the next message while `ctx` runs; `limit` of zero means no time limit.
  [[nodiscard]] virtual common::Result<Message> read(const common::ContextPtr& ctx,
                                                     std::chrono::milliseconds limit = {}) = 0;
  // The closing handshake with a status and reason, bounded by `limit`; the connection is dropped
  // afterwards in any case.
  virtual void close(uint16_t code, const std::string& reason, std::chrono::milliseconds limit) = 0;
  // Ends the connection at once, without a closing handshake. Pending calls fail.
  virtual void drop() = 0;
  // The subprotocol the server chose (empty when none).
  [[nodiscard]] virtual std::string protocol() const = 0;
};

}  // namespace corvella_agent::access
