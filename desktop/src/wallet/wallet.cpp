#include "desktop/src/wallet/wallet.h"

#include "desktop/src/api/service.h"

namespace corvella_desktop::wallet {
namespace {

Result<records::WalletSummary> view_with(session::Session& session, const std::string& token) {
  auto wallet = fetch_wallet(session, api::Call{"GET", "/wallet", std::nullopt, &token, std::nullopt});
  if (!wallet) return std::unexpected(wallet.error());
  auto history = fetch_wallet_history(session, token);
  if (!history) return std::unexpected(history.error());
  return records::WalletSummary{std::move(*wallet), std::move(*history)};
}

}  // namespace

Result<records::Wallet> fetch_wallet(session::Session& session, const api::Call& call) {
  return api::fetch<records::Wallet>(session.client(), session.api_base(), call);
}

Result<std::vector<records::Movement>> fetch_wallet_history(session::Session& session, const std::string& token) {
  auto reply = api::fetch<records::HistoryReply>(
      session.client(), session.api_base(),
      api::Call{"GET", "/wallet/history?limit=50", std::nullopt, &token, std::nullopt});
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->entries);
}

Result<records::WalletSummary> wallet_view(session::Session& session) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  return view_with(session, token->text());
}

bool valid_conversion(uint64_t amount, std::string_view key) {
  if (amount == 0 || key.size() < 8 || key.size() > 60) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<records::WalletSummary> wallet_convert(session::Session& session, uint64_t amount,
                                              const std::string& key) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  if (!valid_conversion(amount, key)) return std::unexpected(records::command_error("invalid_amount"));
  records::Json body = {{"amount", amount}, {"idempotency_key", key}};
  auto converted =
      fetch_wallet(session, api::Call{"POST", "/wallet/convert", std::move(body), &token->text(), std::nullopt});
  if (!converted) return std::unexpected(converted.error());
  return view_with(session, token->text());
}

}  // namespace corvella_desktop::wallet
