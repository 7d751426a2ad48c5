// Every record family: a realistic reply read and the exact answer bytes the page gets, and the
// pickers that choose this computer's entry. The engine's rules are tested in record_test.cpp.
#include <functional>

#include <gtest/gtest.h>

#include "desktop/src/records/records.h"

namespace corvella_desktop::records {
namespace {

// Reads the body as Reply, maps it to the answer and writes that; "unreadable" when it does not read.
template <class Reply, class F>
std::function<std::string(std::string_view)> answer(F map) {
  return [map](std::string_view body) -> std::string {
    auto r = read_reply<Reply>(body);
    return r ? write(map(std::move(*r))) : "unreadable";
  };
}
template <class Reply>
std::function<std::string(std::string_view)> as_read() {
  return answer<Reply>([](Reply r) { return r; });
}

struct Case {
  const char* what;
  std::function<std::string(std::string_view)> run;
  std::string input;
  std::string want;
};

void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(c.input), c.want);
  }
}

TEST(AccountRecords, ReadAndAnswer) {
  auto account_of = answer<SessionReply>([](SessionReply r) { return r.account; });
  auto token_of = answer<SessionReply>([](SessionReply r) { return r.session_token; });
  auto me = answer<MeReply>([](MeReply r) { return r.account; });
  auto identity = answer<IdentityReply>([](IdentityReply r) { return r.identity; });
  run_table({
      {"sign-in reply", account_of,
       R"({"session_token":"cv_s_12","account":{"id":"u1","email":"ann@example.org","display_name":"Ann","confirmed":true,"created_at":"2026-01-02"}})",
       R"({"id":"u1","email":"ann@example.org","display_name":"Ann","confirmed":true})"},
      {"sign-in token", token_of, R"({"session_token": "t", "account": {"id": "u"}})", R"("t")"},
      {"sign-in without token", token_of, R"({"account":{"id":"u"}})", "unreadable"},
      {"sign-in array form", token_of, R"([{"id":"u"},"t"])", R"("t")"},
      {"me", me, R"({"account":{"id":"u","email":null}})",
       R"({"id":"u","email":null,"display_name":null,"confirmed":false})"},
      {"me with null confirmed", me, R"({"account":{"id":"u","confirmed":null}})", "unreadable"},
      {"me with null account", me, R"({"account":null})", "unreadable"},
      {"deletion", as_read<Deletion>(),
       R"({"can_delete":false,"reasons":["open_jobs","balance"],"detail":"Jobs are running.","forfeits":{"purchased":1500,"promotional":-20}})",
       R"({"can_delete":false,"reasons":["open_jobs","balance"],"detail":"Jobs are running.","forfeits":{"purchased":1500,"promotional":-20}})"},
      {"deletion minimal", as_read<Deletion>(), R"({"can_delete": false})",
       R"({"can_delete":false,"reasons":[],"detail":null,"forfeits":{"purchased":0,"promotional":0}})"},
      {"deletion empty", as_read<Deletion>(), "{}", "unreadable"},
      {"deletion reasons null", as_read<Deletion>(), R"({"can_delete":true,"reasons":null})", "unreadable"},
      {"identity", identity,
       R"({"identity":{"required":true,"method":"document","verified":false,"check":{"id":"c-1","status":"pending","submitted_at":"2026-03-01T10:00:00Z"}}})",
       R"({"required":true,"method":"document","verified":false,"check":{"id":"c-1","status":"pending","method":null,"reason":null,"submitted_at":"2026-03-01T10:00:00Z"}})"},
      {"identity empty", identity, R"({"identity":{}})",
       R"({"required":false,"method":null,"verified":false,"check":null})"},
      {"identity check array", identity, R"({"identity":{"check":["c1"]}})",
       R"({"required":false,"method":null,"verified":false,"check":{"id":"c1","status":null,"method":null,"reason":null,"submitted_at":null}})"},
      {"identity check without id", identity, R"({"identity":{"check":{}}})", "unreadable"},
      {"identity null", identity, R"({"identity":null})", "unreadable"},
      {"identity missing", identity, "{}", "unreadable"},
  });
}

TEST(WalletRecords, ReadAndAnswer) {
  auto summary = [](std::string_view wallet, std::string_view history) -> std::string {
    auto w = read_reply<Wallet>(wallet);
    auto h = read_reply<HistoryReply>(history);
    if (!w || !h) return "unreadable";
    return write(WalletSummary{*w, h->entries});
  };
  struct Row {
    const char* what;
    std::string wallet, history, want;
  };
  const std::vector<Row> rows = {
      {"full",
       R"({"balances":{"purchased":5000,"promotional":250,"held":0,"pending_earnings":1200,"settled_earnings":800},"spendable":5250,"subcredits_per_credit":1000,"repeat":false})",
       R"({"entries":[{"at":"2026-03-01T09:00:00Z","kind":"earn","memo":"job 7","balance":"pending_earnings","amount":1200},{"kind":"spend","amount":-3}]})",
       R"({"wallet":{"balances":{"purchased":5000,"promotional":250,"held":0,"pending_earnings":1200,"settled_earnings":800},"spendable":5250,"subcredits_per_credit":1000,"repeat":false},)"
       R"("history":[{"at":"2026-03-01T09:00:00Z","kind":"earn","memo":"job 7","balance":"pending_earnings","amount":1200},{"at":null,"kind":"spend","memo":null,"balance":null,"amount":-3}]})"},
      {"minimal", R"({"subcredits_per_credit": 1000})", R"({"entries": []})",
       R"({"wallet":{"balances":{"purchased":0,"promotional":0,"held":0,"pending_earnings":0,"settled_earnings":0},"spendable":0,"subcredits_per_credit":1000,"repeat":null},"history":[]})"},
      {"array form", R"([{}, 5, 1000])", R"({"entries":[[]]})",
       R"({"wallet":{"balances":{"purchased":0,"promotional":0,"held":0,"pending_earnings":0,"settled_earnings":0},"spendable":5,"subcredits_per_credit":1000,"repeat":null},"history":[{"at":null,"kind":null,"memo":null,"balance":null,"amount":0}]})"},
      {"array too short", R"([{}, 5])", R"({"entries":[]})", "unreadable"},
      {"no subcredits_per_credit", R"({"spendable":1})", R"({"entries":[]})", "unreadable"},
      {"spendable null", R"({"subcredits_per_credit":1000,"spendable":null})", R"({"entries":[]})", "unreadable"},
      {"spendable fraction", R"({"subcredits_per_credit":1000,"spendable":1.5})", R"({"entries":[]})", "unreadable"},
      {"balance as a number", R"({"subcredits_per_credit":1000})", R"({"entries":[{"balance":12}]})", "unreadable"},
      {"history without entries", R"({"subcredits_per_credit":1000})", "{}", "unreadable"},
      {"history entry null", R"({"subcredits_per_credit":1000})", R"({"entries":[null]})", "unreadable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(summary(row.wallet, row.history), row.want);
  }
}

TEST(ChatRecords, ReadAndAnswer) {
  run_table({
      {"status", as_read<ChatStatus>(), R"({"enabled":true,"model":"corvella-small","daily_limit":20,"used_today":3})",
       R"({"enabled":true,"model":"corvella-small","daily_limit":20,"used_today":3})"},
      {"status empty", as_read<ChatStatus>(), "{}", R"({"enabled":false,"model":null,"daily_limit":0,"used_today":0})"},
      {"status enabled null", as_read<ChatStatus>(), R"({"enabled":null})", "unreadable"},
      {"answer", as_read<ChatAnswer>(), R"({"message": {"role": "assistant", "content": "hello"}})",
       R"({"message":{"role":"assistant","content":"hello"},"used_today":0,"daily_limit":0})"},
      {"answer array", as_read<ChatAnswer>(), R"([["assistant", "hello"], 3, 20])",
       R"({"message":{"role":"assistant","content":"hello"},"used_today":3,"daily_limit":20})"},
      {"answer without message", as_read<ChatAnswer>(), R"({"used_today": 3})", "unreadable"},
  });

  // The page's messages argument, and the body it becomes.
  struct Row {
    const char* what;
    std::string args;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"array message", R"({"messages":[["user","hi"]]})", R"({"messages":[{"content":"hi","role":"user"}]})"},
      {"extra key dropped", R"({"messages":[{"role":"user","content":"hi","name":"x"}]})",
       R"({"messages":[{"content":"hi","role":"user"}]})"},
      {"missing content", R"({"messages":[{"role":"user"}]})", "refused"},
      {"null content", R"({"messages":[{"role":"user","content":null}]})", "refused"},
      {"not a list", R"({"messages":{"role":"user","content":"hi"}})", "refused"},
      {"absent", R"({})", "refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto messages = read_argument<std::vector<Message>>(Json::parse(row.args), "messages");
    EXPECT_EQ(messages ? write_body({{"messages", to_json(*messages)}}) : "refused", row.want);
  }

  // The guest argument of a question to a public drune.
  struct GuestRow {
    std::string args;
    std::string want;
  };
  const std::vector<GuestRow> guests = {
      {R"({"guest":{"drune_id":"d1","accept_price":0}})", "d1 0"},
      {R"({"guest":{"drune_id":"d1","accept_price":5}})", "d1 5"},
      {R"({"guest":["d1",7]})", "d1 7"},
      {R"({"guest":null})", "none"},
      {R"({})", "none"},
      {R"({"guest":{"drune_id":"d1"}})", "refused"},
      {R"({"guest":{"drune_id":"d1","accept_price":null}})", "refused"},
      {R"({"guest":{"drune_id":"d1","accept_price":-1}})", "refused"},
      {R"({"guest":{"drune_id":"d1","accept_price":0.5}})", "refused"},
  };
  for (const auto& row : guests) {
    SCOPED_TRACE(row.args);
    auto guest = read_argument<std::optional<Guest>>(Json::parse(row.args), "guest");
    std::string got = !guest    ? "refused"
                      : !*guest ? "none"
                                : (*guest)->drune_id + " " + std::to_string((*guest)->accept_price);
    EXPECT_EQ(got, row.want);
  }
}

TEST(DruneRecords, ReadAndAnswer) {
  auto view = answer<DruneDetailReply>([](DruneDetailReply r) {
    return DrunesSummary{{std::move(r.drune)}, std::string("dev-1")};
  });
  run_table({
      {"drune list", answer<DrunesReply>([](DrunesReply r) { return r.drunes; }),
       R"({"drunes":[{"id":"d1","name":"Home","members":["a"]},["d2","Lab"]]})",
       R"([{"id":"d1","name":"Home"},{"id":"d2","name":"Lab"}])"},
      {"drune without name", as_read<DrunesReply>(), R"({"drunes":[{"id":"d1"}]})", "unreadable"},
      {"created drune", answer<DruneReply>([](DruneReply r) { return r.drune; }),
       R"({"drune":{"id":"d9","name":"My drune","public":false}})", R"({"id":"d9","name":"My drune"})"},
      {"detail", view,
       R"({"drune":{"id":"d1","name":"Home","public":true,"machines":[{"kind":"own","name":"tower","ready":true,"device_id":"dev-1"},{"kind":"rented","name":"gpu-7","ready":false,"not_ready":"offline","lease_id":"l-3"}]}})",
       R"({"drunes":[{"id":"d1","name":"Home","public":true,"machines":[)"
       R"({"kind":"own","name":"tower","ready":true,"not_ready":null,"device_id":"dev-1","lease_id":null},)"
       R"({"kind":"rented","name":"gpu-7","ready":false,"not_ready":"offline","device_id":null,"lease_id":"l-3"}]}],"this_device":"dev-1"})"},
      {"detail minimal", view, R"({"drune":{"id":"d1","name":"Home","machines":[{}]}})",
       R"({"drunes":[{"id":"d1","name":"Home","public":null,"machines":[{"kind":null,"name":null,"ready":null,"not_ready":null,"device_id":null,"lease_id":null}]}],"this_device":"dev-1"})"},
      {"detail machines null", view, R"({"drune":{"id":"d1","name":"Home","machines":null}})", "unreadable"},
  });
  EXPECT_EQ(write(DrunesSummary{}), R"({"drunes":[],"this_device":null})");
}

TEST(DeviceRecords, ReadAndAnswer) {
  auto view = answer<DevicesReply>([](DevicesReply r) { return DevicesSummary{std::move(r.devices), std::nullopt}; });
  run_table({
      {"devices", view,
       R"({"devices":[{"id":"dev-1","kind":"computer","name":"tower","platform":"linux","approval":"approved","online":true,"state":"idle","last_seen_at":"2026-03-01T10:00:00Z","extra":1},{"id":"dev-2"}]})",
       R"({"devices":[{"id":"dev-1","kind":"computer","name":"tower","platform":"linux","approval":"approved","online":true,"state":"idle","last_seen_at":"2026-03-01T10:00:00Z"},)"
       R"({"id":"dev-2","kind":null,"name":null,"platform":null,"approval":null,"online":false,"state":null,"last_seen_at":null}])"
       R"(,"this_device":null})"},
      {"no devices", view, R"({"devices":[]})", R"({"devices":[],"this_device":null})"},
      {"online null", view, R"({"devices":[{"id":"a","online":null}]})", "unreadable"},
      {"device without id", view, R"({"devices":[{"id":"a"},{"name":"b"}]})", "unreadable"},
      {"retest", as_read<RetestReply>(), R"({"device":{}})", R"({"device":{"approval":null}})"},
      {"retest without device", as_read<RetestReply>(), "{}", "unreadable"},
      {"retest device null", as_read<RetestReply>(), R"({"device":null})", "unreadable"},
      {"pairing codes", answer<PairingCodesReply>([](PairingCodesReply r) { return r.codes.at(0).code; }),
       R"({"codes":[{"code":"ABCD-1234","expires_at":"x"},{"code":"second"}]})", R"("ABCD-1234")"},
      {"pairing codes empty", answer<PairingCodesReply>([](PairingCodesReply r) { return r.codes.size(); }),
       R"({"codes":[]})", "0"},
      {"enrollment codes", answer<CodesReply>([](CodesReply r) { return r.codes; }),
       R"({"codes":[{"code":"K1","expires_at":"2026-03-02T00:00:00Z"},{"code":"K2"}]})",
       R"([{"code":"K1","expires_at":"2026-03-02T00:00:00Z"},{"code":"K2","expires_at":null}])"},
      {"enrollment code without code", as_read<CodesReply>(), R"({"codes":[{"expires_at":"x"}]})", "unreadable"},
  });
}

TEST(ComputerRecords, ReadAndAnswer) {
  auto control = as_read<ControlFile>();
  run_table({
      {"control file", control, R"({"address":"127.0.0.1:41234","token":"ab12","pid":4242})",
       R"({"address":"127.0.0.1:41234","token":"ab12"})"},
      {"control file without token", control, R"({"address":"127.0.0.1:1"})", "unreadable"},
      {"control file not JSON", control, "127.0.0.1:1", "unreadable"},
      {"status with models", as_read<Status>(),
       R"({"version":"0.7.0","device_id":"dev-1","name":"tower","server":"https://corvella.example","connected":true,"paused":false,"can_run_jobs":false,)"
       R"("models":{"runtime":"llama-server","models":[{"name":"b","context_tokens":4096},{"name":"a","context_tokens":2048}],"installs":[]}})",
       R"({"version":"0.7.0","device_id":"dev-1","name":"tower","server":"https://corvella.example","connected":true,"paused":false,"can_run_jobs":false,)"
       R"("models":{"runtime":"llama-server","models":[{"name":"b","context_tokens":4096},{"name":"a","context_tokens":2048}],"installs":[]}})"},
      {"status models kept byte for byte", as_read<Status>(),
       R"({"version":"0.7.0","device_id":"d","name":"n","server":"s","connected":true,"paused":false,"can_run_jobs":true,)"
       R"("models":{ "z" : 1.50, "a" : [1e2, "é"] }})",
       R"({"version":"0.7.0","device_id":"d","name":"n","server":"s","connected":true,"paused":false,"can_run_jobs":true,)"
       R"("models":{ "z" : 1.50, "a" : [1e2, "é"] }})"},
      {"status without models", as_read<Status>(), R"(["0.7.0","d","n","s",false,true,false])",
       R"({"version":"0.7.0","device_id":"d","name":"n","server":"s","connected":false,"paused":true,"can_run_jobs":false,"models":null})"},
      {"status paused null", as_read<Status>(),
       R"({"version":"0.7.0","device_id":"d","name":"n","server":"s","connected":false,"paused":null,"can_run_jobs":false})", "unreadable"},
      {"rules empty", as_read<Rules>(), "{}",
       R"({"paused_by_hand":false,"only_idle":false,"idle_minutes":5,"only_mains":false,"only_hours":false,"from_minute":1320,"to_minute":420})"},
      {"rules short array", as_read<Rules>(), "[true,true,30]",
       R"({"paused_by_hand":true,"only_idle":true,"idle_minutes":30,"only_mains":false,"only_hours":false,"from_minute":1320,"to_minute":420})"},
      {"rules from_minute 70000", as_read<Rules>(), R"({"from_minute":70000})", "unreadable"},
      {"rules idle_minutes -1", as_read<Rules>(), R"({"idle_minutes":-1})", "unreadable"},
  });

  auto status = read<Status>(R"({"version":"0.7.0","device_id":"dev-1","name":"tower","server":"s","connected":true,"paused":true,"can_run_jobs":false,"models":[]})");
  ASSERT_TRUE(status);
  ComputerSummary held{AgentCheck{true, true, *status, std::nullopt}, Drune{"d1", "Home"}, Rules{.paused_by_hand = true},
                       Held::by_hand};
  EXPECT_EQ(write(held),
            R"({"agent":{"found":true,"enrolled":true,"status":{"version":"0.7.0","device_id":"dev-1","name":"tower","server":"s","connected":true,"paused":true,"can_run_jobs":false,"models":[]},"trouble":null},)"
            R"("drune":{"id":"d1","name":"Home"},"rules":{"paused_by_hand":true,"only_idle":false,"idle_minutes":5,"only_mains":false,"only_hours":false,"from_minute":1320,"to_minute":420},"held":"by_hand"})");
  ComputerSummary idle{AgentCheck{false, false, std::nullopt, "The agent program is missing from this installation."}, std::nullopt, Rules{}, std::nullopt};
  EXPECT_EQ(write(idle),
            R"({"agent":{"found":false,"enrolled":false,"status":null,"trouble":"The agent program is missing from this installation."},)"
            R"("drune":null,"rules":{"paused_by_hand":false,"only_idle":false,"idle_minutes":5,"only_mains":false,"only_hours":false,"from_minute":1320,"to_minute":420},"held":null})");
  for (auto h : {Held::in_use, Held::idle_unknown, Held::on_battery, Held::power_unknown, Held::outside_hours})
    EXPECT_EQ(write(h), "\"" + std::string(word(h)) + "\"");

  EXPECT_EQ(write(PairSummary{"dev-1", Drune{"d1", "My drune"}, {}}),
            R"({"device_id":"dev-1","drune":{"id":"d1","name":"My drune"},"choose":[]})");
  EXPECT_EQ(write(PairSummary{"dev-1", std::nullopt, {{"d1", "A"}, {"d2", "B"}}}),
            R"({"device_id":"dev-1","drune":null,"choose":[{"id":"d1","name":"A"},{"id":"d2","name":"B"}]})");
}

TEST(AboutRecords, ReadAndAnswer) {
  EXPECT_EQ(write(AboutSummary{.version = "0.2.0", .computer_name = "my-computer", .crash_reports = true}),
            R"({"version":"0.2.0","system":"linux","processor":"x86_64","start_at_login":false,"computer_name":"my-computer","crash_reports":true,"report_address":false,"can_update":false})");
  EXPECT_EQ(write(UpdateSummary{"0.3.0", "0.2.0", std::nullopt}), R"({"version":"0.3.0","current":"0.2.0","notes":null})");
  EXPECT_EQ(write(std::optional<UpdateSummary>{}), "null");
  EXPECT_EQ(write(UninstallReport{{"The agent's identity."}, {}, {}, "left", std::nullopt}),
            R"({"removed":["The agent's identity."],"kept":[],"failed":[],"app":"left","app_note":null})");

  struct Row {
    std::string args;
    std::string want;
  };
  const std::vector<Row> rows = {
      {R"({"choices":{"delete_models":true,"remove_from_account":false,"x":1}})", "true false"},
      {R"({"choices":[true,false]})", "true false"},
      {R"({"choices":{"delete_models":true}})", "refused"},
      {R"({"choices":[true,false,true]})", "refused"},
      {R"({"choices":[true]})", "refused"},
      {R"({"choices":{"delete_models":null,"remove_from_account":false}})", "refused"},
      {R"({"choices":"yes"})", "refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    auto c = read_argument<Choices>(Json::parse(row.args), "choices");
    EXPECT_EQ(c ? std::string(c->delete_models ? "true" : "false") + " " + (c->remove_from_account ? "true" : "false")
                : "refused",
              row.want);
  }
}

TEST(SpecsRecords, ReadPickAndAnswer) {
  auto pick = answer<FleetReply>([](FleetReply r) { return specs_of_device(r.devices, "dev-1"); });
  run_table({
      {"this computer's entry", pick,
       R"({"devices":[{"id":"dev-0"},{"id":"dev-1","name":"tower","approval":"approved","online":true,"compute_class":"b",)"
       R"("hardware":{"os":"linux","os_version":"Debian 12","cpu":{"model":"Ryzen","cores":16,"threads":32},"memory_mb":64000,"disk_free_mb":512000.5,"disk_total_mb":1e6,"network_mbps":940,)"
       R"("gpus":[{"name":"RTX 4090","memory_mb":24564,"driver":"550.54"}],"reported_at":"2026-03-01T10:00:00Z","benchmark":{"tflops":82.5,"boxed":"yes","b":1,"a":2},"benchmarked_at":"2026-03-01T10:05:00Z"},)"
       R"("verification":{"flags":[{"code":"slow_disk","severity":"warn"},["noisy"]]}},{"id":"dev-1","name":"second"}]})",
       R"({"id":"dev-1","name":"tower","approval":"approved","online":true,"compute_class":"b",)"
       R"("hardware":{"os":"linux","os_version":"Debian 12","cpu":{"model":"Ryzen","cores":16},"memory_mb":64000.0,"disk_free_mb":512000.5,"disk_total_mb":1000000.0,"network_mbps":940.0,)"
       R"("gpus":[{"name":"RTX 4090","memory_mb":24564.0,"driver":"550.54"}],"reported_at":"2026-03-01T10:00:00Z","benchmark":{"a":2,"b":1,"boxed":"yes","tflops":82.5},"benchmarked_at":"2026-03-01T10:05:00Z"},)"
       R"("verification":{"flags":[{"code":"slow_disk","severity":"warn"},{"code":"noisy","severity":null}]}})"},
      {"minimal entry", pick, R"({"devices":[{"id":"dev-1","hardware":{"cpu":{}},"benchmark":7}]})",
       R"({"id":"dev-1","name":null,"approval":null,"online":false,"compute_class":null,)"
       R"("hardware":{"os":null,"os_version":null,"cpu":{"model":null,"cores":null},"memory_mb":null,"disk_free_mb":null,"disk_total_mb":null,"network_mbps":null,"gpus":[],"reported_at":null,"benchmark":null,"benchmarked_at":null},)"
       R"("verification":{"flags":[]}})"},
      {"no entry for this computer", pick, R"({"devices":[{"id":"DEV-1"},{"id":"dev-1 "}]})", "null"},
      {"benchmark scalar", pick, R"({"devices":[{"id":"dev-1","hardware":{"benchmark":7,"memory_mb":null,"cpu":null}}]})",
       R"({"id":"dev-1","name":null,"approval":null,"online":false,"compute_class":null,)"
       R"("hardware":{"os":null,"os_version":null,"cpu":null,"memory_mb":null,"disk_free_mb":null,"disk_total_mb":null,"network_mbps":null,"gpus":[],"reported_at":null,"benchmark":7,"benchmarked_at":null},)"
       R"("verification":{"flags":[]}})"},
      {"online null", pick, R"({"devices":[{"id":"dev-1","online":null}]})", "unreadable"},
      {"hardware null", pick, R"({"devices":[{"id":"dev-1","hardware":null}]})", "unreadable"},
      {"flag without code, other device", pick, R"({"devices":[{"id":"dev-1"},{"id":"x","verification":{"flags":[{}]}}]})", "unreadable"},
      {"cores too large", pick, R"({"devices":[{"id":"dev-1","hardware":{"cpu":{"cores":4294967296}}}]})", "unreadable"},
      {"gpus null", pick, R"({"devices":[{"id":"dev-1","hardware":{"gpus":null}}]})", "unreadable"},
      {"empty array entry", pick, R"({"devices":[[]]})", "unreadable"},
  });

  struct Row {
    std::string text;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"no Python was found for the benchmark", R"({"result":null,"why":"no_python","detail":null})"},
      {"PyTorch is not installed for this Python", R"({"result":null,"why":"no_torch","detail":null})"},
      {"PyTorch sees NO CUDA accelerator", R"({"result":null,"why":"no_card","detail":null})"},
      {"the agent could not be started: missing", R"({"result":null,"why":"no_agent","detail":null})"},
      {"no CUDA and no Python", R"({"result":null,"why":"no_python","detail":null})"},
      {"The benchmark did not finish: Killed", R"({"result":null,"why":"failed","detail":"The benchmark did not finish: Killed"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(write(test_failed(row.text)), row.want);
  }
  auto result = read<RawJson>(R"( {"tflops":1e3,"boxed":"no","gpu":{"name":"x"}} )");
  ASSERT_TRUE(result);
  EXPECT_EQ(write(test_passed(*result)),
            R"({"result":{"tflops":1e3,"boxed":"no","gpu":{"name":"x"}},"why":null,"detail":null})");
}

TEST(HostingRecords, ReadPickAndAnswer) {
  auto view = [](std::optional<std::string> device_id) {
    return [device_id](std::string_view bodies) -> std::string {
      // The two replies, separated by a line holding "|".
      auto cut = bodies.find("\n|\n");
      auto hosting = read_reply<Hosting>(bodies.substr(0, cut));
      if (!hosting) return "unreadable";
      auto models = read_reply<ModelsReply>(bodies.substr(cut + 3));
      if (!models) return "unreadable";
      return write(hosting_summary(std::move(*hosting), std::move(models->models), device_id));
    };
  };
  const std::string hosting =
      R"({"catalogue":[{"name":"llama3:8b","title":"Llama 3 8B","about":"General chat","licence":"llama3","parameters":"8B","min_vram_mb":8192,"size_bytes":4920000000},{"name":"m","title":"M"}],)"
      R"("machines":[{"device_id":"dev-0","name":"other"},{"device_id":"dev-1","name":"box","online":true,"can_host":true,"vram_total_mb":24564,"disk_free_mb":500000,)"
      R"("hosting":[{"name":"llama3:8b","state":"downloading","done_bytes":1000,"total_bytes":4920000000},{"name":"m","state":"warming","detail":"odd"}]},{"device_id":"dev-1","name":"second"}]})";
  const std::string catalogue =
      R"({"catalogue":[{"name":"llama3:8b","title":"Llama 3 8B","about":"General chat","licence":"llama3","parameters":"8B","min_vram_mb":8192,"size_bytes":4920000000},)"
      R"({"name":"m","title":"M","about":"","licence":"","parameters":"","min_vram_mb":0,"size_bytes":0}],)";
  const std::string served = R"({"models":[{"name":"llama3:8b","machines":["box","other"]},{"name":"m"}]})";
  const std::string served_out = R"("served":[{"name":"llama3:8b","machines":["box","other"]},{"name":"m","machines":[]}]})";
  run_table({
      {"this computer", view("dev-1"), hosting + "\n|\n" + served,
       catalogue +
           R"("this":{"device_id":"dev-1","name":"box","online":true,"can_host":true,"vram_total_mb":24564,"disk_free_mb":500000,)"
           R"("hosting":[{"name":"llama3:8b","state":"downloading","done_bytes":1000,"total_bytes":4920000000,"detail":null},{"name":"m","state":"warming","done_bytes":null,"total_bytes":null,"detail":"odd"}]},)" +
           served_out},
      {"no device id", view(std::nullopt), hosting + "\n|\n" + served, catalogue + R"("this":null,)" + served_out},
      {"not listed", view("dev-9"), hosting + "\n|\n" + served, catalogue + R"("this":null,)" + served_out},
      {"empty", view("dev-1"), "{\"catalogue\":[],\"machines\":[]}\n|\n{\"models\":[]}", R"({"catalogue":[],"this":null,"served":[]})"},
      {"minimal machine", view("d1"), "{\"catalogue\":[],\"machines\":[[\"d1\",\"box\"]]}\n|\n{\"models\":[]}",
       R"({"catalogue":[],"this":{"device_id":"d1","name":"box","online":false,"can_host":false,"vram_total_mb":null,"disk_free_mb":null,"hosting":[]},"served":[]})"},
      {"vram null", view("d1"), "{\"catalogue\":[],\"machines\":[{\"device_id\":\"d1\",\"name\":\"b\",\"vram_total_mb\":null}]}\n|\n{\"models\":[]}",
       R"({"catalogue":[],"this":{"device_id":"d1","name":"b","online":false,"can_host":false,"vram_total_mb":null,"disk_free_mb":null,"hosting":[]},"served":[]})"},
      {"min_vram null", view("d1"), "{\"catalogue\":[{\"name\":\"m\",\"title\":\"M\",\"min_vram_mb\":null}],\"machines\":[]}\n|\n{\"models\":[]}", "unreadable"},
      {"min_vram fraction", view("d1"), "{\"catalogue\":[{\"name\":\"m\",\"title\":\"M\",\"min_vram_mb\":8.5}],\"machines\":[]}\n|\n{\"models\":[]}", "unreadable"},
      {"min_vram negative", view("d1"), "{\"catalogue\":[{\"name\":\"m\",\"title\":\"M\",\"min_vram_mb\":-1}],\"machines\":[]}\n|\n{\"models\":[]}", "unreadable"},
      {"hosted without state", view("d1"), "{\"catalogue\":[],\"machines\":[{\"device_id\":\"x\",\"name\":\"b\",\"hosting\":[{\"name\":\"m\"}]}]}\n|\n{\"models\":[]}", "unreadable"},
      {"served machines null", view("d1"), "{\"catalogue\":[],\"machines\":[]}\n|\n{\"models\":[{\"name\":\"m\",\"machines\":null}]}", "unreadable"},
      {"missing machines", view("d1"), "{\"catalogue\":[]}\n|\n{\"models\":[]}", "unreadable"},
      {"blank models reply", view("d1"), "{\"catalogue\":[],\"machines\":[]}\n|\n  ", "unreadable"},
  });
}

TEST(PublicRecords, ReadPickAndAnswer) {
  auto search = answer<PublicSearchReply>([](PublicSearchReply r) { return r.drunes; });
  auto member = [](std::string id) {
    return answer<Memberships>([id](Memberships r) { return membership_of_device(std::move(r.memberships), id); });
  };
  const std::string lab_out =
      R"({"id":"p1","name":"Lab","description":null,"paid":false,"computers":null,"phones":null,"open_chat":null,"chat_price":null})";
  const std::string memberships =
      R"({"memberships":[{"device_id":"a","drune":{"id":"p1","name":"Lab"},"joined_at":"2026-02-01T00:00:00Z","state":"pending"},)"
      R"({"device_id":"b","drune":["p2","Other"]},{"device_id":"a","drune":{"id":"p3","name":"Later"},"state":null}]})";
  run_table({
      {"search", search,
       R"({"drunes":[{"id":"p1","name":"Lab"},{"id":"p2","name":"Render farm","description":"GPUs for all","paid":true,"computers":12,"phones":0,"open_chat":true,"chat_price":0}]})",
       "[" + lab_out +
           R"(,{"id":"p2","name":"Render farm","description":"GPUs for all","paid":true,"computers":12,"phones":0,"open_chat":true,"chat_price":0}])"},
      {"search array form", search, R"({"drunes":[["p1","Lab",null,true]]})",
       R"([{"id":"p1","name":"Lab","description":null,"paid":true,"computers":null,"phones":null,"open_chat":null,"chat_price":null}])"},
      {"search short array", search, R"({"drunes":[["p1"]]})", "unreadable"},
      {"search nothing", search, R"({"drunes":[]})", "[]"},
      {"search paid null", search, R"({"drunes":[{"id":"p1","name":"Lab","paid":null}]})", "unreadable"},
      {"search computers negative", search, R"({"drunes":[{"id":"p1","name":"Lab","computers":-1}]})", "unreadable"},
      {"search computers too many", search, R"({"drunes":[{"id":"p1","name":"Lab","computers":4294967296}]})", "unreadable"},
      {"search drunes null", search, R"({"drunes":null})", "unreadable"},
      {"search empty", search, "{}", "unreadable"},
      {"membership of a", member("a"), memberships,
       R"({"device_id":"a","drune":)" + lab_out + R"(,"joined_at":"2026-02-01T00:00:00Z","state":"pending"})"},
      {"membership of b", member("b"), memberships,
       R"({"device_id":"b","drune":{"id":"p2","name":"Other","description":null,"paid":false,"computers":null,"phones":null,"open_chat":null,"chat_price":null},"joined_at":null,"state":null})"},
      {"membership of A", member("A"), memberships, "null"},
      {"membership with unnamed drune", member("a"), R"({"memberships":[{"device_id":"x","drune":{"id":"p"}}]})", "unreadable"},
      {"membership without drune", member("a"), R"({"memberships":[{"device_id":"a"}]})", "unreadable"},
      {"chat", as_read<PublicChat>(), R"({"models":[{"name":"llama3:8b"},["m2"]],"allowance":{"daily_limit":50,"used_today":4,"price":20}})",
       R"({"models":[{"name":"llama3:8b"},{"name":"m2"}],"allowance":{"daily_limit":50,"used_today":4,"price":20}})"},
      {"chat minimal", as_read<PublicChat>(), R"({"models":[]})",
       R"({"models":[],"allowance":{"daily_limit":null,"used_today":0,"price":0}})"},
      {"chat allowance null", as_read<PublicChat>(), R"({"models":[],"allowance":null})", "unreadable"},
      {"chat price null", as_read<PublicChat>(), R"({"models":[],"allowance":{"price":null}})", "unreadable"},
  });
}

TEST(ActivityRecords, ReadPickAndAnswer) {
  auto view = [](std::string_view body) -> std::string {
    auto r = read_reply<ActivityReply>(body);
    if (!r) return "unreadable";
    return write(PublicSummary{std::nullopt, activity_of_device(r->devices, "d1")});
  };
  run_table({
      {"busy", view,
       R"({"devices":[{"id":"d0","activity":{"sessions":9}},{"id":"d1","kind":"computer","online":true,"activity":{"use":{"for":"drune","drune":"Lab","since":"2026-03-01T08:00:00Z"},)"
       R"("jobs":[{"purpose":"run","state":"running","started_at":"2026-03-01T08:01:00Z","entry":"train.py"},{}],"sessions":2,"task":{"workload":"cpu-hash@1"}}},{"id":"d1","activity":{}}]})",
       R"({"member_of":null,"activity":{"use":{"for":"drune","drune":"Lab","since":"2026-03-01T08:00:00Z","until":null},)"
       R"("jobs":[{"purpose":"run","state":"running","started_at":"2026-03-01T08:01:00Z","entry":"train.py"},{"purpose":null,"state":null,"started_at":null,"entry":null}],)"
       R"("sessions":2,"task":{"workload":"cpu-hash@1","since":null}}})"},
      {"idle", view, R"({"devices":[{"id":"d1","activity":{}}]})",
       R"({"member_of":null,"activity":{"use":null,"jobs":[],"sessions":0,"task":null}})"},
      {"no activity", view, R"({"devices":[["d1"]]})", R"({"member_of":null,"activity":null})"},
      {"not listed", view, R"({"devices":[{"id":"d2","activity":{}}]})", R"({"member_of":null,"activity":null})"},
      {"empty device array", view, R"({"devices":[[]]})", "unreadable"},
      {"jobs null elsewhere", view, R"({"devices":[{"id":"d1"},{"id":"d2","activity":{"jobs":null}}]})", "unreadable"},
      {"sessions too many", view, R"({"devices":[{"id":"d1","activity":{"sessions":4294967296}}]})", "unreadable"},
      {"use without for", view, R"({"devices":[{"id":"d1","activity":{"use":{"for":null}}}]})", "unreadable"},
  });
}

TEST(ErrorRecords, ReadAndAnswer) {
  run_table({
      {"error body", as_read<ErrorBody>(), R"({"error":"rate_limited","retry_ms":1500,"message":"slow down"})",
       R"({"error":"rate_limited","retry_ms":1500})"},
      {"error body array", as_read<ErrorBody>(), R"(["taken",null])", R"({"error":"taken","retry_ms":null})"},
      {"error body short array", as_read<ErrorBody>(), R"(["taken"])", "unreadable"},
      {"error body negative retry", as_read<ErrorBody>(), R"({"retry_ms":-5})", "unreadable"},
  });
  EXPECT_EQ(write(command_error("unauthenticated")), R"({"code":"unauthenticated","retry_ms":null,"status":401})");
  EXPECT_EQ(write(CommandError{"rate_limited", 429, 1500}), R"({"code":"rate_limited","retry_ms":1500,"status":429})");
}

}  // namespace
}  // namespace corvella_desktop::records
