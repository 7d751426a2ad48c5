// Wallet records: the balances and the newest movements, all amounts in subcredits.
#pragma once

#include "desktop/src/records/record.h"

namespace corvella_desktop::records {

struct Balances {
  int64_t purchased = 0;
  int64_t promotional = 0;
  int64_t held = 0;
  int64_t pending_earnings = 0;
  int64_t settled_earnings = 0;

  static constexpr std::string_view record_name = "Balances";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() {
    return std::tuple{defaulted("purchased", &Balances::purchased),
                      defaulted("promotional", &Balances::promotional),
                      defaulted("held", &Balances::held),
                      defaulted("pending_earnings", &Balances::pending_earnings),
                      defaulted("settled_earnings", &Balances::settled_earnings)};
  }
};

// The reply of GET /wallet and POST /wallet/convert.
struct Wallet {
  Balances balances;
  int64_t spendable = 0;
  int64_t subcredits_per_credit = 0;  // as sent, 0 included; the page takes 1000 for 0
  std::optional<bool> repeat;

  static constexpr std::string_view record_name = "Wallet";
  static constexpr std::size_t shortest = 3;
  static constexpr auto fields() {
    return std::tuple{defaulted("balances", &Wallet::balances),
                      defaulted("spendable", &Wallet::spendable),
                      required("subcredits_per_credit", &Wallet::subcredits_per_credit),
                      optional("repeat", &Wallet::repeat)};
  }
};

// One entry of the wallet's history.
struct Movement {
  std::optional<std::string> at;
  std::optional<std::string> kind;
  std::optional<std::string> memo;
  std::optional<std::string> balance;
  int64_t amount = 0;

  static constexpr std::string_view record_name = "Movement";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() {
    return std::tuple{optional("at", &Movement::at), optional("kind", &Movement::kind),
                      optional("memo", &Movement::memo), optional("balance", &Movement::balance),
                      defaulted("amount", &Movement::amount)};
  }
};

// The reply of GET /wallet/history?limit=50.
struct HistoryReply {
  std::vector<Movement> entries;

  static constexpr std::string_view record_name = "Reply";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() { return std::tuple{required("entries", &HistoryReply::entries)}; }
};

// The answer of wallet_view and wallet_convert.
struct WalletSummary {
  Wallet wallet;
  std::vector<Movement> history;

  static constexpr std::string_view record_name = "WalletSummary";
  static constexpr auto fields() {
    return std::tuple{field("wallet", &WalletSummary::wallet),
                      field("history", &WalletSummary::history)};
  }
};

}  // namespace corvella_desktop::records
