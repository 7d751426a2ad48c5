#include "desktop/src/wallet/wallet.h"

#include <gtest/gtest.h>

#include "desktop/src/api/base_url.h"
#include "desktop/src/api/service.h"
#include "testing/double/double.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::wallet {
namespace {

using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::MemoryStore;
using corvella_testing::ServiceDouble;

constexpr const char* wallet_body =
    R"({"balances":{"purchased":5000,"promotional":250,"held":0,"pending_earnings":1200,"settled_earnings":800},"spendable":5250,"subcredits_per_credit":1000})";
constexpr const char* history_body = R"({"entries":[{"at":"2026-03-01T09:00:00Z","kind":"convert","amount":800}]})";
constexpr const char* summary =
    R"({"wallet":{"balances":{"purchased":5000,"promotional":250,"held":0,"pending_earnings":1200,"settled_earnings":800},"spendable":5250,"subcredits_per_credit":1000,"repeat":null},)"
    R"("history":[{"at":"2026-03-01T09:00:00Z","kind":"convert","memo":null,"balance":null,"amount":800}]})";

struct Fixture {
  ServiceDouble service;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  session::Session session{api::api_base_of(service.base_url()), api::Client::build().value(), store};
  Fixture() {
    store->token = "tok";
    service.route("GET", "/api/v1/wallet", [](const HttpRequest&) { return HttpResponse::json(200, wallet_body); });
    service.route("GET", "/api/v1/wallet/history",
                  [](const HttpRequest&) { return HttpResponse::json(200, history_body); });
    service.route("POST", "/api/v1/wallet/convert",
                  [](const HttpRequest&) { return HttpResponse::json(200, wallet_body); });
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

std::string show(const session::Result<records::WalletSummary>& r) {
  return r ? records::write(*r) : api::write_command_error(r.error());
}

TEST(WalletView, WalletThenHistory) {
  Fixture f;
  EXPECT_EQ(show(wallet_view(f.session)), summary);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"GET /api/v1/wallet", "GET /api/v1/wallet/history?limit=50"}));
  EXPECT_EQ(f.service.requests()[1].header("authorization"), "Bearer tok");
}

TEST(WalletView, FirstFailureIsTheAnswer) {
  struct Row {
    const char* what;
    std::string path;
    HttpResponse reply;
    std::string want;
    size_t requests;
  };
  const std::vector<Row> rows = {
      {"wallet unavailable", "/api/v1/wallet", HttpResponse::json(503, R"({"error":"maintenance","retry_ms":30000})"),
       R"({"code":"maintenance","retry_ms":30000,"status":503})", 1},
      {"history without entries", "/api/v1/wallet/history", HttpResponse::json(200, "{}"),
       R"({"code":"bad_answer","retry_ms":null,"status":0})", 2},
      {"empty history", "/api/v1/wallet/history", HttpResponse::json(200, R"({"entries":[]})"), "", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    f.service.route("GET", row.path, [&](const HttpRequest&) { return row.reply; });
    auto r = wallet_view(f.session);
    if (row.want.empty()) {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->history.empty());
    } else {
      EXPECT_EQ(show(r), row.want);
    }
    EXPECT_EQ(f.service.requests().size(), row.requests);
  }
}

TEST(WalletConvert, ChecksThenConvertsThenShows) {
  struct Row {
    const char* what;
    bool token;
    uint64_t amount;
    std::string key;
    std::string want;  // "sent" or the error's page form
  };
  const std::string uuid = "3f2b8c1e-9a4d-4e7f-b1c2-0d9e8f7a6b5c";
  const std::vector<Row> rows = {
      {"uuid key", true, 800, uuid, "sent"},
      {"8 bytes", true, 1, "abcd:_.-", "sent"},
      {"60 bytes", true, 18446744073709551615u, std::string(60, 'k'), "sent"},
      {"zero", true, 0, uuid, R"({"code":"invalid_amount","retry_ms":null,"status":0})"},
      {"7 bytes", true, 5, "abcdefg", R"({"code":"invalid_amount","retry_ms":null,"status":0})"},
      {"61 bytes", true, 5, std::string(61, 'k'), R"({"code":"invalid_amount","retry_ms":null,"status":0})"},
      {"space", true, 5, "abcd efgh", R"({"code":"invalid_amount","retry_ms":null,"status":0})"},
      {"slash", true, 5, "abcd/efgh", R"({"code":"invalid_amount","retry_ms":null,"status":0})"},
      {"accented", true, 5, "abcd\xc3\xa9" "fgh", R"({"code":"invalid_amount","retry_ms":null,"status":0})"},
      {"token first", false, 0, "", R"({"code":"unauthenticated","retry_ms":null,"status":401})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    if (!row.token) f.store->token.reset();
    auto r = wallet_convert(f.session, row.amount, row.key);
    if (row.want == "sent") {
      EXPECT_EQ(show(r), summary);
      EXPECT_EQ(f.log(), (std::vector<std::string>{"POST /api/v1/wallet/convert", "GET /api/v1/wallet",
                                                   "GET /api/v1/wallet/history?limit=50"}));
      EXPECT_EQ(f.service.requests()[0].body,
                R"({"amount":)" + std::to_string(row.amount) + R"(,"idempotency_key":")" + row.key + R"("})");
    } else {
      EXPECT_EQ(show(r), row.want);
      EXPECT_TRUE(f.service.requests().empty());
    }
  }
}

TEST(WalletConvert, RefusedOrUnreadableConversionStops) {
  struct Row {
    HttpResponse reply;
    std::string want;
  };
  const std::vector<Row> rows = {
      {HttpResponse::json(422, R"({"error":"insufficient_earnings"})"),
       R"({"code":"insufficient_earnings","retry_ms":null,"status":422})"},
      {HttpResponse::json(200, R"({"spendable":1})"), R"({"code":"bad_answer","retry_ms":null,"status":0})"},
  };
  for (const auto& row : rows) {
    Fixture f;
    f.service.route("POST", "/api/v1/wallet/convert", [&](const HttpRequest&) { return row.reply; });
    EXPECT_EQ(show(wallet_convert(f.session, 800, "key-0001")), row.want);
    EXPECT_EQ(f.service.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace corvella_desktop::wallet
