// Public drune and membership records: the search, this computer's membership, and what a public
// drune offers for chat.
#pragma once

#include "desktop/src/records/record.h"

namespace corvella_desktop::records {

struct PublicDrune {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool paid = false;
  std::optional<uint32_t> computers;
  std::optional<uint32_t> phones;
  std::optional<bool> open_chat;
  std::optional<uint64_t> chat_price;  // subcredits per message; 0 free, none not told

  static constexpr std::string_view record_name = "PublicDrune";
  static constexpr std::size_t shortest = 2;
  static constexpr auto fields() {
    return std::tuple{required("id", &PublicDrune::id), required("name", &PublicDrune::name),
                      optional("description", &PublicDrune::description),
                      defaulted("paid", &PublicDrune::paid),
                      optional("computers", &PublicDrune::computers),
                      optional("phones", &PublicDrune::phones),
                      optional("open_chat", &PublicDrune::open_chat),
                      optional("chat_price", &PublicDrune::chat_price)};
  }
};

// The reply of GET /public_drunes; public_drunes answers the bare list.
struct PublicSearchReply {
  std::vector<PublicDrune> drunes;

  static constexpr std::string_view record_name = "Reply";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() {
    return std::tuple{required("drunes", &PublicSearchReply::drunes)};
  }
};

// One of the account's devices attached to a public drune.
struct Membership {
  std::string device_id;
  PublicDrune drune;
  std::optional<std::string> joined_at;
  std::optional<std::string> state;  // "pending", "refused", anything else attached

  static constexpr std::string_view record_name = "Membership";
  static constexpr std::size_t shortest = 2;
  static constexpr auto fields() {
    return std::tuple{required("device_id", &Membership::device_id),
                      required("drune", &Membership::drune),
                      optional("joined_at", &Membership::joined_at),
                      optional("state", &Membership::state)};
  }
};

// The reply of GET /drune_memberships.
struct Memberships {
  std::vector<Membership> memberships;

  static constexpr std::string_view record_name = "Memberships";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() {
    return std::tuple{required("memberships", &Memberships::memberships)};
  }
};

// The membership of the device `device_id`: the first whose device_id equals it byte for byte.
std::optional<Membership> membership_of_device(std::vector<Membership> memberships,
                                               std::string_view device_id);

struct ChatModel {
  std::string name;

  static constexpr std::string_view record_name = "ChatModel";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() { return std::tuple{required("name", &ChatModel::name)}; }
};

// How many messages the user may still send to a public drune today, and at which price.
struct Allowance {
  std::optional<uint32_t> daily_limit;
  uint32_t used_today = 0;
  uint64_t price = 0;

  static constexpr std::string_view record_name = "Allowance";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() {
    return std::tuple{optional("daily_limit", &Allowance::daily_limit),
                      defaulted("used_today", &Allowance::used_today),
                      defaulted("price", &Allowance::price)};
  }
};

// The reply of GET /public_drunes/{id}/models, answered as read.
struct PublicChat {
  std::vector<ChatModel> models;
  Allowance allowance;

  static constexpr std::string_view record_name = "PublicChat";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() {
    return std::tuple{required("models", &PublicChat::models),
                      defaulted("allowance", &PublicChat::allowance)};
  }
};

}  // namespace corvella_desktop::records
