// The local service keeps what it is told: accounts and sign-ins, drunes and devices, codes that
// enroll once, wallets, hosted models that reach ready, and answers streamed piece by piece.
#include "testing/demo/demo_service.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace corvella_testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct Reply {
  long status = 0;
  std::string body;
  json value() const { return json::parse(body, nullptr, false); }
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class DemoServiceTest : public ::testing::Test {
 protected:
  DemoService::Options fast() {
    DemoService::Options o;
    o.install_stage = 5ms;
    o.piece_gap = 1ms;
    return o;
  }
  DemoService service{fast()};
  std::string token;

  Reply call(const std::string& method, const std::string& path, const json& body = nullptr) {
    CURL* curl = curl_easy_init();
    Reply r;
    std::string url = service.base_url() + "/api/v1" + path;
    std::string text = body.is_null() ? "" : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!body.is_null()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return r;
  }

  void sign_in() {
    auto r = call("POST", "/sessions",
                  {{"email", service.options().demo_email}, {"label", "test"}, {"password", service.options().demo_password}});
    ASSERT_EQ(r.status, 200) << r.body;
    token = r.value()["session_token"];
  }

  // A device enrolled with a fresh code of the signed-in account, put into `drune`.
  std::string enroll_into(const std::string& drune) {
    auto codes = call("POST", "/enrollment_codes", {{"count", 1}}).value();
    std::string saved = token;
    token.clear();
    auto redeemed = call("POST", "/enrollment_codes/redeem", {{"code", codes["codes"][0]["code"]}, {"name", "box"}});
    token = saved;
    EXPECT_EQ(redeemed.status, 200) << redeemed.body;
    std::string id = redeemed.value()["device"]["id"];
    EXPECT_EQ(call("PUT", "/drunes/" + drune + "/devices/" + id).status, 204);
    return id;
  }
};

TEST_F(DemoServiceTest, SignInUpOutAndDeletionFollowTheAccounts) {
  struct Case {
    json body;
    long status;
    std::string error;
  };
  const Case sign_ins[] = {
      {{{"email", "demo@corvella.test"}, {"password", "wrong password"}}, 401, "invalid_credentials"},
      {{{"email", "nobody@corvella.test"}, {"password", "corvella-demo"}}, 401, "invalid_credentials"},
  };
  for (const auto& c : sign_ins) {
    auto r = call("POST", "/sessions", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.value()["error"], c.error);
  }
  EXPECT_EQ(call("GET", "/me").status, 401);

  auto up = call("POST", "/accounts", {{"email", "new@corvella.test"}, {"password", "a long password"}, {"display_name", "New"}});
  ASSERT_EQ(up.status, 201) << up.body;
  EXPECT_EQ(call("POST", "/accounts", {{"email", "new@corvella.test"}, {"password", "a long password"}}).value()["error"],
            "email_taken");
  token = up.value()["session_token"];
  EXPECT_EQ(call("GET", "/me").value()["account"]["display_name"], "New");
  EXPECT_EQ(call("DELETE", "/sessions/current").status, 204);
  EXPECT_EQ(call("GET", "/me").status, 401) << "the token outlived the sign-out";

  token = call("POST", "/sessions", {{"email", "new@corvella.test"}, {"password", "a long password"}}).value()["session_token"];
  EXPECT_EQ(call("DELETE", "/me", {{"confirm", "no"}}).status, 422);
  EXPECT_EQ(call("DELETE", "/me", {{"confirm", "delete"}}).status, 204);
  EXPECT_EQ(call("GET", "/me").status, 401);
  EXPECT_EQ(call("POST", "/sessions", {{"email", "new@corvella.test"}, {"password", "a long password"}}).status, 401);
}

TEST_F(DemoServiceTest, ACodeEnrollsOneDeviceOfItsAccount) {
  sign_in();
  auto codes = call("POST", "/enrollment_codes", {{"count", 2}});
  ASSERT_EQ(codes.status, 201);
  ASSERT_EQ(codes.value()["codes"].size(), 2u);
  std::string code = codes.value()["codes"][0]["code"];
  token.clear();
  auto first = call("POST", "/enrollment_codes/redeem", {{"code", code}, {"name", "box"}, {"platform", "linux"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(first.value()["device_token"].get<std::string>().starts_with("cvd_"));
  EXPECT_EQ(call("POST", "/enrollment_codes/redeem", {{"code", code}, {"name", "again"}}).status, 404);
  sign_in();
  auto devices = call("GET", "/devices").value()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "box");
  EXPECT_EQ(devices[0]["online"], false);
  std::string id = devices[0]["id"];
  EXPECT_EQ(call("PATCH", "/devices/" + id, {{"name", "studio"}}).value()["device"]["name"], "studio");
  EXPECT_EQ(call("DELETE", "/devices/" + id).status, 204);
  EXPECT_TRUE(call("GET", "/devices").value()["devices"].empty());
}

TEST_F(DemoServiceTest, DrunesAreMadeRenamedFilledAndDeleted) {
  sign_in();
  std::string id = call("POST", "/drunes", {{"name", "Lab"}}).value()["drune"]["id"];
  std::string other = call("POST", "/drunes", {{"name", "Home"}}).value()["drune"]["id"];
  EXPECT_EQ(call("PATCH", "/drunes/" + id, {{"name", "Lab 2"}}).value()["drune"]["name"], "Lab 2");
  std::string device = enroll_into(id);
  EXPECT_EQ(call("GET", "/drunes/" + id).value()["drune"]["machines"][0]["device_id"], device);
  // A computer is in one drune at a time.
  EXPECT_EQ(call("PUT", "/drunes/" + other + "/devices/" + device).status, 204);
  EXPECT_TRUE(call("GET", "/drunes/" + id).value()["drune"]["machines"].empty());
  EXPECT_EQ(call("DELETE", "/drunes/" + id).status, 204);
  EXPECT_EQ(call("GET", "/drunes/" + id).status, 404);
  EXPECT_EQ(call("GET", "/drunes").value()["drunes"], json::parse(R"([{"id":")" + other + R"(","name":"Home"}])"));
}

TEST_F(DemoServiceTest, AnOrderedModelGoesThroughItsStagesToReadyAndAnswersInPieces) {
  sign_in();
  std::string drune = call("POST", "/drunes", {{"name", "Lab"}}).value()["drune"]["id"];
  std::string device = enroll_into(drune);
  EXPECT_EQ(call("POST", "/drunes/" + drune + "/chat/completions", {{"model", "qwen2.5:0.5b"}}).status, 404)
      << "a model that is not hosted answered";
  ASSERT_EQ(call("PUT", "/drunes/" + drune + "/devices/" + device + "/models/qwen2.5:0.5b").status, 202);
  std::vector<std::string> states;
  for (int i = 0; i < 10000 && (states.empty() || states.back() != "ready"); ++i) {
    auto hosting = call("GET", "/drunes/" + drune + "/hosting").value();
    std::string state = hosting["machines"][0]["hosting"][0]["state"];
    if (states.empty() || states.back() != state) states.push_back(state);
    std::this_thread::sleep_for(1ms);
  }
  // The stages come in their order; how many of them the polls see depends on the machine's speed.
  const std::vector<std::string> order{"downloading", "verifying", "starting", "ready"};
  auto rank = [&](const std::string& state) {
    return static_cast<size_t>(std::find(order.begin(), order.end(), state) - order.begin());
  };
  ASSERT_FALSE(states.empty());
  for (size_t k = 0; k < states.size(); ++k) {
    EXPECT_LT(rank(states[k]), order.size()) << states[k];
    if (k > 0) {
      EXPECT_LT(rank(states[k - 1]), rank(states[k])) << states[k - 1] << " before " << states[k];
    }
  }
  EXPECT_EQ(states.back(), "ready");
  EXPECT_EQ(call("GET", "/drunes/" + drune + "/models").value()["models"][0]["name"], "qwen2.5:0.5b");

  auto answer = call("POST", "/drunes/" + drune + "/chat/completions",
                     {{"model", "qwen2.5:0.5b"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"stream", true}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_GT(std::count(answer.body.begin(), answer.body.end(), '\n'), 20) << answer.body;
  EXPECT_NE(answer.body.find("\"content\":\"This\""), std::string::npos) << answer.body;
  EXPECT_TRUE(answer.body.ends_with("data: [DONE]\n\n")) << answer.body;
}

TEST_F(DemoServiceTest, ConvertingMovesSettledEarningsOnceAndAPaidDruneChargesItsPrice) {
  sign_in();
  auto before = call("GET", "/wallet").value();
  int64_t settled = before["balances"]["settled_earnings"];
  int64_t purchased = before["balances"]["purchased"];
  json convert = {{"amount", 2000}, {"idempotency_key", "k-1"}};
  for (int i = 0; i < 2; ++i) {
    auto after = call("POST", "/wallet/convert", convert).value();
    EXPECT_EQ(after["balances"]["settled_earnings"], settled - 2000);
    EXPECT_EQ(after["balances"]["purchased"], purchased + 2000);
  }
  EXPECT_EQ(call("POST", "/wallet/convert", {{"amount", settled * 10}, {"idempotency_key", "k-2"}}).value()["error"],
            "insufficient_funds");
  EXPECT_EQ(call("GET", "/wallet/history?limit=50").value()["entries"][0]["kind"], "convert");

  auto found = call("GET", "/public_drunes?q=studio").value()["drunes"];
  ASSERT_EQ(found.size(), 1u);
  std::string paid = found[0]["id"];
  uint64_t price = found[0]["chat_price"];
  ASSERT_GT(price, 0u);
  json ask = json::object();
  ask["model"] = "mistral:7b";
  ask["messages"] = json::array({{{"role", "user"}, {"content", "hi"}}});
  ask["stream"] = true;
  EXPECT_EQ(call("POST", "/public_drunes/" + paid + "/chat/completions", ask).value()["error"], "price_changed");
  int64_t spendable = call("GET", "/wallet").value()["spendable"];
  ask["accept_price"] = price;
  EXPECT_EQ(call("POST", "/public_drunes/" + paid + "/chat/completions", ask).status, 200);
  EXPECT_EQ(call("GET", "/wallet").value()["spendable"], spendable - static_cast<int64_t>(price));
  EXPECT_EQ(call("GET", "/public_drunes/" + paid + "/models").value()["allowance"]["used_today"], 1);
}

}  // namespace
}  // namespace corvella_testing
