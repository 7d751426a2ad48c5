// Chat records: the conversation's turns, a guest's terms for a public drune, and the free chat.
#pragma once

#include "desktop/src/records/record.h"

namespace corvella_desktop::records {

// One turn of a conversation. In request bodies it goes out as {"content", "role"} (sorted keys).
struct Message {
  std::string role;
  std::string content;

  static constexpr std::string_view record_name = "Message";
  static constexpr std::size_t shortest = 2;
  static constexpr auto fields() {
    return std::tuple{required("role", &Message::role), required("content", &Message::content)};
  }
};

// The terms of a question to a public drune's model; read from the page only.
struct Guest {
  std::string drune_id;
  uint64_t accept_price = 0;  // subcredits per message; sent on only when not 0

  static constexpr std::string_view record_name = "Guest";
  static constexpr std::size_t shortest = 2;
  static constexpr auto fields() {
    return std::tuple{required("drune_id", &Guest::drune_id),
                      required("accept_price", &Guest::accept_price)};
  }
};

// The reply of GET /chat.
struct ChatStatus {
  bool enabled = false;
  std::optional<std::string> model;
  int64_t daily_limit = 0;
  int64_t used_today = 0;

  static constexpr std::string_view record_name = "ChatStatus";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() {
    return std::tuple{defaulted("enabled", &ChatStatus::enabled),
                      optional("model", &ChatStatus::model),
                      defaulted("daily_limit", &ChatStatus::daily_limit),
                      defaulted("used_today", &ChatStatus::used_today)};
  }
};

// The reply of POST /chat/messages. Note the order: used_today before daily_limit.
struct ChatAnswer {
  Message message;
  int64_t used_today = 0;
  int64_t daily_limit = 0;

  static constexpr std::string_view record_name = "ChatAnswer";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() {
    return std::tuple{required("message", &ChatAnswer::message),
                      defaulted("used_today", &ChatAnswer::used_today),
                      defaulted("daily_limit", &ChatAnswer::daily_limit)};
  }
};

}  // namespace corvella_desktop::records
