// The wallet screen: balances with the latest 50 movements, and converting settled earnings.
#pragma once

#include <cstdint>
#include <string>

#include "desktop/src/api/service.h"
#include "desktop/src/records/wallet.h"
#include "desktop/src/session/session.h"

namespace corvella_desktop::wallet {

using session::Result;

// Sends a wallet request (GET /wallet, or the POST of a conversion) and reads its reply as a Wallet.
Result<records::Wallet> fetch_wallet(session::Session& session, const api::Call& call);
// GET /wallet/history?limit=50 and the reply's entries.
Result<std::vector<records::Movement>> fetch_wallet_history(session::Session& session, const std::string& token);

// GET /wallet, then GET /wallet/history?limit=50; the first failure is the answer.
Result<records::WalletSummary> wallet_view(session::Session& session);

// Whether a conversion may be sent: amount not 0; key 8 to 60 bytes of ASCII letters, digits and
// - . : _ (the page's idempotency key for one conversion).
bool valid_conversion(uint64_t amount, std::string_view key);

// POST /wallet/convert {amount, idempotency_key}, then the wallet view. invalid_amount when the
// arguments fail their check (after the token rule).
Result<records::WalletSummary> wallet_convert(session::Session& session, uint64_t amount,
                                              const std::string& key);

}  // namespace corvella_desktop::wallet
