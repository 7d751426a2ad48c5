// The relay connection of one session, shared by the session's tasks. Every send is bounded by the
// session's context and by the relay send limit; whole messages are serialised by the connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/access/ws.h"
#include "agent/common/context.h"
#include "agent/common/error.h"

namespace corvella_agent::access {

// The JSON text of a value, with bytes that are not UTF-8 replaced rather than refused.
template <class Json>
std::string json_text(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

class Socket {
 public:
  Socket(std::unique_ptr<WsClient> ws, common::ContextPtr ctx, std::chrono::milliseconds send_limit)
      : ws_(std::move(ws)), ctx_(std::move(ctx)), send_limit_(send_limit) {}

  // The value as compact JSON in one text message.
  [[nodiscard]] common::Status send(const nlohmann::json& value) {
    return ws_->send(json_text(value), false, ctx_, send_limit_);
  }
  // A record, with its keys in the order given.
  [[nodiscard]] common::Status send(const nlohmann::ordered_json& value) {
    return ws_->send(json_text(value), false, ctx_, send_limit_);
  }
  // The bytes as one binary message.
  [[nodiscard]] common::Status sendBytes(std::string bytes) {
    return ws_->send(std::move(bytes), true, ctx_, send_limit_);
  }
  // Tells the relay that the session cannot continue ({"error": first 200 bytes}); gives `e` back.
  common::Error fail(common::Error e) {
    nlohmann::json m = {{"error", e.text.substr(0, 200)}};
    (void)ws_->send(json_text(m), false, ctx_, send_limit_);
    return e;
  }
  // The next message from the relay while `ctx` runs.
  [[nodiscard]] common::Result<WsClient::Message> read(const common::ContextPtr& ctx) { return ws_->read(ctx); }

  WsClient& ws() { return *ws_; }
  const common::ContextPtr& context() const { return ctx_; }

 private:
  std::unique_ptr<WsClient> ws_;
  common::ContextPtr ctx_;
  std::chrono::milliseconds send_limit_;
};

}  // namespace corvella_agent::access
