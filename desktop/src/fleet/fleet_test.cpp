// The drune, device and enrollment-code commands against an account kept by the service double:
// what each sends, what it answers, what stays made when a later step fails, and how the
// remembered drune in settings.json follows this computer.
#include "desktop/src/fleet/fleet.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "desktop/src/api/base_url.h"
#include "testing/double/double.h"
#include "testing/double/fleet.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::fleet {
namespace {

using corvella_testing::FleetDouble;
using corvella_testing::HttpResponse;
using corvella_testing::ServiceDouble;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string bad_answer = R"({"code":"bad_answer","retry_ms":null,"status":0})";
const std::string network = R"({"code":"network","retry_ms":null,"status":0})";
const std::string settings_error = R"({"code":"settings","retry_ms":null,"status":0})";

// The settings as another writer left them: compact, with a key of a later version. Any write by
// the commands shows as a changed text.
const std::string remembered_home =
    R"({"drune":{"id":"d1","name":"Home"},"later":1,"no_crash_reports":true,"rules":{"only_idle":true}})";

template <class T>
std::string show(const Result<T>& r) {
  return r ? "ok " + records::write(*r) : api::write_command_error(r.error());
}

HttpResponse dropped() {
  HttpResponse r = HttpResponse::json(200, "{}");
  r.drop = true;
  return r;
}

// This computer as the agent reports it, counting how often it was asked.
struct Agent {
  std::optional<std::string> id;
  int asked = 0;
  ThisDevice lookup() {
    return [this] {
      ++asked;
      return id;
    };
  }
};

// settings.json that reads but cannot be written, not even by root: a sealed memory file.
class SealedFile {
 public:
  explicit SealedFile(const std::string& text) {
    fd_ = memfd_create("settings", MFD_ALLOW_SEALING);
    EXPECT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(fcntl(fd_, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL), 0);
  }
  ~SealedFile() { ::close(fd_); }
  std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

struct Fixture {
  ServiceDouble service;
  FleetDouble fleet{service, "tok-1"};
  std::shared_ptr<corvella_testing::MemoryStore> store = std::make_shared<corvella_testing::MemoryStore>();
  session::Session session{api::api_base_of(service.base_url()), client(), store};
  Agent agent;
  std::filesystem::path folder;
  std::filesystem::path settings;

  Fixture() {
    store->token = "tok-1";
    folder = std::filesystem::temp_directory_path() /
             ("fleet-test-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    settings = folder / "settings.json";
    fleet.add_device("v-this", "this one");
    fleet.add_device("v-other", "laptop");
  }
  ~Fixture() {
    service.stop();  // no handler of the fleet's runs once it is gone
    std::filesystem::remove_all(folder);
  }

  static int& counter() {
    static int n = 0;
    return n;
  }
  static std::shared_ptr<api::Client> client() {
    api::Client::Options options;
    options.connect_limit = 2s;
    options.total_limit = 2s;
    return api::Client::build(options).value();
  }
  void write_settings(const std::string& text) { std::ofstream(settings) << text; }
  std::string settings_text() const {
    std::ifstream in(settings);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The remembered drune as the file now holds it ("null" when none).
  std::string remembered() const { return json::parse(settings_text()).at("drune").dump(); }
  std::vector<std::string> sent() const {
    std::vector<std::string> lines;
    for (const auto& r : service.requests()) lines.push_back(r.method + " " + r.target.substr(7));
    return lines;
  }
};

using Lines = std::vector<std::string>;

TEST(CheckLabel, TrimsUnicodeWhiteSpaceAndCountsCharacters) {
  const std::string e_acute = "\xc3\xa9";
  std::string eighty_two_byte;
  for (int i = 0; i < 80; ++i) eighty_two_byte += e_acute;
  struct Row {
    std::string name;
    std::optional<std::string> want;  // none: bad_label
  };
  const std::vector<Row> rows = {
      {" \tKitchen rig\n", "Kitchen rig"},
      {"\xc2\x85\xc2\xa0\xe3\x80\x80" "Den\xe2\x80\xa8", "Den"},  // U+0085, U+00A0, U+3000 ... U+2028
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},                      // U+00A0 inside stays
      {"", std::nullopt},
      {" \t \xe3\x80\x80", std::nullopt},
      {std::string(80, 'x'), std::string(80, 'x')},
      {" " + std::string(80, 'x') + " ", std::string(80, 'x')},
      {std::string(81, 'x'), std::nullopt},
      {eighty_two_byte, eighty_two_byte},
      {eighty_two_byte + "x", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\xc2\x85" "b", std::nullopt},
      {"a\x7f" "b", std::nullopt},
      {"a\xc2\x9f" "b", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = check_label(row.name);
    if (row.want) {
      ASSERT_TRUE(got.has_value()) << row.name;
      EXPECT_EQ(*got, *row.want);
    } else {
      ASSERT_FALSE(got.has_value()) << row.name;
      EXPECT_EQ(got.error(), (records::CommandError{"bad_label", 0, std::nullopt}));
    }
  }
}

TEST(FleetCommands, TheTokenComesFirst) {
  struct Row {
    const char* what;
    std::function<std::string(Fixture&)> run;
  };
  const std::vector<Row> rows = {
      {"drunes_view", [](Fixture& f) { return show(drunes_view(f.session, f.agent.lookup())); }},
      {"drune_create", [](Fixture& f) { return show(drune_create(f.session, f.agent.lookup(), "")); }},
      {"drune_rename", [](Fixture& f) { return show(drune_rename(f.session, f.agent.lookup(), f.settings, "/", "")); }},
      {"drune_delete", [](Fixture& f) { return show(drune_delete(f.session, f.agent.lookup(), f.settings, "d1")); }},
      {"drune_member",
       [](Fixture& f) { return show(drune_member(f.session, f.agent.lookup(), f.settings, "d1", "v-this", true)); }},
      {"devices_view", [](Fixture& f) { return show(devices_view(f.session, f.agent.lookup())); }},
      {"device_rename", [](Fixture& f) { return show(device_rename(f.session, f.agent.lookup(), "", "")); }},
      {"device_remove", [](Fixture& f) { return show(device_remove(f.session, f.agent.lookup(), "v-other")); }},
      {"enrollment_codes", [](Fixture& f) { return show(enrollment_codes(f.session, 0)); }},
  };
  for (const auto& row : rows) {
    Fixture f;
    f.agent.id = "v-this";
    f.fleet.add_drune("d1", "Home");
    f.store->token.reset();
    EXPECT_EQ(row.run(f), R"({"code":"unauthenticated","retry_ms":null,"status":401})") << row.what;
    f.store->token = "tok-1";
    f.store->fail_get = true;
    EXPECT_EQ(row.run(f), R"({"code":"credential_store","retry_ms":null,"status":0})") << row.what;
    EXPECT_EQ(f.agent.asked, 0) << row.what;
    EXPECT_TRUE(f.service.requests().empty()) << row.what;
    EXPECT_FALSE(std::filesystem::exists(f.settings)) << row.what;
  }
}

TEST(DrunesView, GathersEachDetailInListOrder) {
  Fixture f;
  f.agent.id = "v-elsewhere";  // not among the machines: answered all the same
  f.fleet.add_drune("d1", "Home", {"v-this"});
  f.fleet.add_drune("d2", "Gone");
  f.fleet.add_drune("d3", "Lab");
  f.fleet.answer_with("GET", "/drunes/d2", HttpResponse::json(404, R"({"error":"not_found"})"));
  f.fleet.answer_with("GET", "/drunes/d3", HttpResponse::json(200, R"({"drune":{"id":"d3","name":"Lab 2"}})"));
  EXPECT_EQ(show(drunes_view(f.session, f.agent.lookup())),
            R"(ok {"drunes":[{"id":"d1","name":"Home","public":false,"machines":[{"kind":"own","name":"this one",)"
            R"("ready":true,"not_ready":null,"device_id":"v-this","lease_id":null}]},)"
            R"({"id":"d3","name":"Lab 2","public":null,"machines":[]}],"this_device":"v-elsewhere"})");
  EXPECT_EQ(f.agent.asked, 1);
  EXPECT_EQ(f.sent(), (Lines{"GET /drunes", "GET /drunes/d1", "GET /drunes/d2", "GET /drunes/d3"}));
}

TEST(DrunesView, StopsAtTheFirstFailure) {
  struct Row {
    const char* what;
    std::function<void(Fixture&)> set_up;
    std::string want;
    Lines sent;
  };
  const std::vector<Row> rows = {
      {"no drunes", [](Fixture&) {}, R"(ok {"drunes":[],"this_device":null})", {"GET /drunes"}},
      {"a detail refused",
       [](Fixture& f) {
         f.fleet.answer_with("GET", "/drunes/d1", HttpResponse::json(500, R"({"error":"boom","retry_ms":9})"));
       },
       R"({"code":"boom","retry_ms":9,"status":500})", {"GET /drunes", "GET /drunes/d1"}},
      {"a detail blank",
       [](Fixture& f) { f.fleet.answer_with("GET", "/drunes/d1", HttpResponse::json(200, "")); }, bad_answer,
       {"GET /drunes", "GET /drunes/d1"}},
      {"a listed id that would leave the path",
       [](Fixture& f) {
         f.fleet.answer_with("GET", "/drunes",
                             HttpResponse::json(200, R"({"drunes":[{"id":"a/b","name":"x"},{"id":"d1","name":"y"}]})"));
       },
       bad_answer, {"GET /drunes"}},
      {"a listed id of 65 characters",
       [](Fixture& f) {
         f.fleet.answer_with("GET", "/drunes",
                             HttpResponse::json(200, R"({"drunes":[{"id":")" + std::string(65, 'a') + R"(","name":"x"}]})"));
       },
       bad_answer, {"GET /drunes"}},
      {"the list unanswered", [](Fixture& f) { f.fleet.answer_with("GET", "/drunes", dropped()); }, network,
       {"GET /drunes"}},
  };
  for (const auto& row : rows) {
    Fixture f;
    row.set_up(f);
    if (std::string(row.what) != "no drunes") {
      f.fleet.add_drune("d1", "Home");
      f.fleet.add_drune("d2", "Lab");
    }
    EXPECT_EQ(show(drunes_view(f.session, f.agent.lookup())), row.want) << row.what;
    EXPECT_EQ(f.sent(), row.sent) << row.what;
  }
}

TEST(DruneCreate, SendsTheTrimmedNameAndAnswersTheNewView) {
  Fixture f;
  f.write_settings(remembered_home);
  f.agent.id = "v-this";
  EXPECT_EQ(show(drune_create(f.session, f.agent.lookup(), "  Garage \t")),
            R"(ok {"drunes":[{"id":"d-new-1","name":"Garage","public":false,"machines":[]}],"this_device":"v-this"})");
  EXPECT_EQ(f.service.requests().at(0).body, R"({"name":"Garage"})");
  EXPECT_EQ(f.settings_text(), remembered_home);

  Fixture g;
  EXPECT_EQ(show(drune_create(g.session, g.agent.lookup(), " \n ")), R"({"code":"bad_label","retry_ms":null,"status":0})");
  EXPECT_EQ(show(drune_create(g.session, g.agent.lookup(), std::string(81, 'n'))),
            R"({"code":"bad_label","retry_ms":null,"status":0})");
  g.fleet.answer_with("POST", "/drunes", HttpResponse::json(201, R"({"made":true})"));
  EXPECT_EQ(show(drune_create(g.session, g.agent.lookup(), "x")), bad_answer);
  EXPECT_EQ(g.sent(), (Lines{"POST /drunes"}));  // no reload after a failed creation
  EXPECT_EQ(g.agent.asked, 0);
}

TEST(DruneCreate, ADrunePastAFailedReloadStaysMade) {
  Fixture f;
  f.fleet.answer_with("GET", "/drunes", dropped());
  EXPECT_EQ(show(drune_create(f.session, f.agent.lookup(), "Garage")), network);
  f.fleet.stop_answering_with("GET", "/drunes");
  EXPECT_EQ(show(drunes_view(f.session, f.agent.lookup())),
            R"(ok {"drunes":[{"id":"d-new-1","name":"Garage","public":false,"machines":[]}],"this_device":null})");
}

TEST(DruneRename, KeepsTheRememberedNameAsTheServiceReportsIt) {
  Fixture f;
  f.write_settings(remembered_home);
  f.fleet.add_drune("d1", "Home");
  f.fleet.add_drune("d2", "Lab");
  // Renaming another drune leaves the file alone.
  ASSERT_TRUE(drune_rename(f.session, f.agent.lookup(), f.settings, "d2", "Lab 2").has_value());
  EXPECT_EQ(f.settings_text(), remembered_home);
  // The service reports its own form of the new name; that is what is remembered.
  f.fleet.answer_with("GET", "/drunes/d1", HttpResponse::json(200, R"x({"drune":{"id":"d1","name":"House (main)"}})x"));
  auto view = drune_rename(f.session, f.agent.lookup(), f.settings, "d1", " House ");
  ASSERT_TRUE(view.has_value()) << show(view);
  EXPECT_EQ(f.fleet.drune("d1")->name, "House");
  EXPECT_EQ(f.remembered(), R"x({"id":"d1","name":"House (main)"})x");
  auto file = json::parse(f.settings_text());
  EXPECT_EQ(file.at("no_crash_reports"), true);
  EXPECT_EQ(file.at("rules").at("only_idle"), true);
}

TEST(DruneRename, ChecksTheNameThenTheIdBeforeSending) {
  Fixture f;
  f.fleet.add_drune("d1", "Home");
  EXPECT_EQ(show(drune_rename(f.session, f.agent.lookup(), f.settings, "a/b", "Fine")), bad_answer);
  EXPECT_EQ(show(drune_rename(f.session, f.agent.lookup(), f.settings, "a/b", "")),
            R"({"code":"bad_label","retry_ms":null,"status":0})");
  EXPECT_TRUE(f.service.requests().empty());
  EXPECT_EQ(show(drune_rename(f.session, f.agent.lookup(), f.settings, "d9", "Fine")),
            R"({"code":"not_found","retry_ms":null,"status":404})");
  EXPECT_EQ(f.sent(), (Lines{"PATCH /drunes/d9"}));
}

TEST(DruneRename, AFailedReloadOrWriteLeavesTheRenameMade) {
  Fixture f;
  f.write_settings(remembered_home);
  f.fleet.add_drune("d1", "Home");
  f.fleet.answer_with("GET", "/drunes", dropped());
  EXPECT_EQ(show(drune_rename(f.session, f.agent.lookup(), f.settings, "d1", "House")), network);
  EXPECT_EQ(f.fleet.drune("d1")->name, "House");
  EXPECT_EQ(f.settings_text(), remembered_home);

  Fixture g;
  SealedFile sealed(remembered_home);
  g.fleet.add_drune("d1", "Home");
  EXPECT_EQ(show(drune_rename(g.session, g.agent.lookup(), sealed.path(), "d1", "House")), settings_error);
  EXPECT_EQ(g.fleet.drune("d1")->name, "House");
}

TEST(DruneDelete, ClearsTheRememberedDruneBeforeTheReload) {
  Fixture f;
  f.write_settings(remembered_home);
  f.fleet.add_drune("d1", "Home");
  f.fleet.add_drune("d2", "Lab");
  ASSERT_TRUE(drune_delete(f.session, f.agent.lookup(), f.settings, "d2").has_value());
  EXPECT_EQ(f.settings_text(), remembered_home);
  // Cleared even though the reload then fails.
  f.fleet.answer_with("GET", "/drunes", dropped());
  EXPECT_EQ(show(drune_delete(f.session, f.agent.lookup(), f.settings, "d1")), network);
  EXPECT_FALSE(f.fleet.drune("d1"));
  EXPECT_EQ(f.remembered(), "null");
  EXPECT_EQ(json::parse(f.settings_text()).at("no_crash_reports"), true);
}

TEST(DruneDelete, AFailedDeletionChangesNothing) {
  Fixture f;
  f.write_settings(remembered_home);
  EXPECT_EQ(show(drune_delete(f.session, f.agent.lookup(), f.settings, "d1")),
            R"({"code":"not_found","retry_ms":null,"status":404})");
  EXPECT_EQ(show(drune_delete(f.session, f.agent.lookup(), f.settings, "d.1")), bad_answer);
  EXPECT_EQ(f.sent(), (Lines{"DELETE /drunes/d1"}));
  EXPECT_EQ(f.settings_text(), remembered_home);
  EXPECT_EQ(f.agent.asked, 0);
}

TEST(DruneDelete, AnUnwritableSettingsFileSkipsTheReload) {
  Fixture f;
  SealedFile sealed(remembered_home);
  f.fleet.add_drune("d1", "Home");
  EXPECT_EQ(show(drune_delete(f.session, f.agent.lookup(), sealed.path(), "d1")), settings_error);
  EXPECT_FALSE(f.fleet.drune("d1"));
  EXPECT_EQ(f.sent(), (Lines{"DELETE /drunes/d1"}));
}

TEST(DruneMember, TheRememberedDruneFollowsThisComputer) {
  Fixture f;
  f.agent.id = "v-this";
  f.fleet.add_drune("d1", "Home");
  f.fleet.add_drune("d2", "Lab");
  // In: remembered as the view holds it.
  auto in = drune_member(f.session, f.agent.lookup(), f.settings, "d1", "v-this", true);
  ASSERT_TRUE(in.has_value()) << show(in);
  EXPECT_EQ(f.remembered(), R"({"id":"d1","name":"Home"})");
  EXPECT_EQ(f.fleet.drune("d1")->devices, (std::vector<std::string>{"v-this"}));
  EXPECT_EQ(in->this_device, "v-this");
  EXPECT_EQ(f.agent.asked, 1);
  EXPECT_EQ(f.sent(), (Lines{"PUT /drunes/d1/devices/v-this", "GET /drunes", "GET /drunes/d1", "GET /drunes/d2"}));
  // Again, with the same name: nothing to write.
  f.write_settings(remembered_home);
  ASSERT_TRUE(drune_member(f.session, f.agent.lookup(), f.settings, "d1", "v-this", true).has_value());
  EXPECT_EQ(f.settings_text(), remembered_home);
  // Out of another drune: d1 stays remembered, untouched.
  f.fleet.add_drune("d3", "Spare", {"v-this"});
  ASSERT_TRUE(drune_member(f.session, f.agent.lookup(), f.settings, "d3", "v-this", false).has_value());
  EXPECT_EQ(f.settings_text(), remembered_home);
  // Out of the remembered one: cleared.
  ASSERT_TRUE(drune_member(f.session, f.agent.lookup(), f.settings, "d1", "v-this", false).has_value());
  EXPECT_EQ(f.remembered(), "null");
  EXPECT_TRUE(f.fleet.drune("d1")->devices.empty());
  // Another device moves freely and is not mirrored.
  ASSERT_TRUE(drune_member(f.session, f.agent.lookup(), f.settings, "d2", "v-other", true).has_value());
  EXPECT_EQ(f.remembered(), "null");
}

TEST(DruneMember, WhenTheRememberedDruneStaysAsItWas) {
  struct Row {
    const char* what;
    std::optional<std::string> agent;
    std::function<void(Fixture&)> set_up;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"agent silent", std::nullopt, [](Fixture&) {}, "ok"},
      {"the view no longer holds the drune", "v-this",
       [](Fixture& f) { f.fleet.answer_with("GET", "/drunes/d2", HttpResponse::json(404, R"({"error":"not_found"})")); },
       "ok"},
      {"the reload unanswered", "v-this", [](Fixture& f) { f.fleet.answer_with("GET", "/drunes", dropped()); }, network},
  };
  for (const auto& row : rows) {
    Fixture f;
    f.write_settings(remembered_home);
    f.agent.id = row.agent;
    f.fleet.add_drune("d1", "Home");
    f.fleet.add_drune("d2", "Lab");
    row.set_up(f);
    auto got = drune_member(f.session, f.agent.lookup(), f.settings, "d2", "v-this", true);
    EXPECT_EQ(got ? "ok" : show(got), row.want) << row.what;
    EXPECT_EQ(f.fleet.drune("d2")->devices, (std::vector<std::string>{"v-this"})) << row.what;
    EXPECT_EQ(f.settings_text(), remembered_home) << row.what;
  }
}

TEST(DruneMember, ChecksBothIdsAfterAskingTheAgent) {
  Fixture f;
  f.agent.id = "v-this";
  EXPECT_EQ(show(drune_member(f.session, f.agent.lookup(), f.settings, std::string(65, 'd'), "v-this", true)),
            bad_answer);
  EXPECT_EQ(show(drune_member(f.session, f.agent.lookup(), f.settings, "d1", "v/this", false)), bad_answer);
  EXPECT_EQ(f.agent.asked, 2);
  EXPECT_TRUE(f.service.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(f.settings));
  // The service's refusal: no reload.
  EXPECT_EQ(show(drune_member(f.session, f.agent.lookup(), f.settings, "d1", "v-this", true)),
            R"({"code":"not_found","retry_ms":null,"status":404})");
  EXPECT_EQ(f.sent(), (Lines{"PUT /drunes/d1/devices/v-this"}));
}

TEST(DruneMember, AnUnwritableSettingsFileAnswersSettingsWithTheChangeMade) {
  Fixture f;
  SealedFile sealed(remembered_home);
  f.agent.id = "v-this";
  f.fleet.add_drune("d1", "Home", {"v-this"});
  EXPECT_EQ(show(drune_member(f.session, f.agent.lookup(), sealed.path(), "d1", "v-this", false)), settings_error);
  EXPECT_TRUE(f.fleet.drune("d1")->devices.empty());
}

TEST(DevicesView, ListsTheAccountsDevices) {
  Fixture f;
  f.agent.id = "v-this";
  EXPECT_EQ(show(devices_view(f.session, f.agent.lookup())),
            R"(ok {"devices":[{"id":"v-this","kind":"computer","name":"this one","platform":null,"approval":null,)"
            R"("online":false,"state":null,"last_seen_at":null},{"id":"v-other","kind":"computer","name":"laptop",)"
            R"("platform":null,"approval":null,"online":false,"state":null,"last_seen_at":null}],"this_device":"v-this"})");
  struct Row {
    const char* what;
    HttpResponse reply;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"empty, array form", HttpResponse::json(200, R"([[]])"), R"(ok {"devices":[],"this_device":null})"},
      {"unknown keys, online absent", HttpResponse::json(200, R"({"devices":[{"id":"p","kind":"phone","x":1}],"y":2})"),
       R"(ok {"devices":[{"id":"p","kind":"phone","name":null,"platform":null,"approval":null,"online":false,)"
       R"("state":null,"last_seen_at":null}],"this_device":null})"},
      {"no devices key", HttpResponse::json(200, R"({"items":[]})"), bad_answer},
      {"a device without id", HttpResponse::json(200, R"({"devices":[{"id":"a"},{"name":"b"}]})"), bad_answer},
      {"refused", HttpResponse::json(429, R"({"error":"rate_limited","retry_ms":1500})"),
       R"({"code":"rate_limited","retry_ms":1500,"status":429})"},
  };
  for (const auto& row : rows) {
    Fixture g;
    g.fleet.answer_with("GET", "/devices", row.reply);
    EXPECT_EQ(show(devices_view(g.session, g.agent.lookup())), row.want) << row.what;
  }
}

TEST(DeviceRename, ChecksTheNameThenTheIdAndSendsTheTrimmedName) {
  struct Row {
    std::string id, name, want;
  };
  const std::string bad_label = R"({"code":"bad_label","retry_ms":null,"status":0})";
  const std::vector<Row> rows = {
      {"a/b", "   ", bad_label}, {std::string(65, 'v'), "Desk", bad_answer}, {"", "Desk", bad_answer},
      {"v.1", "Desk", bad_answer}, {"v_1", "Desk", bad_answer},           {"v 1", "Desk", bad_answer},
  };
  Fixture f;
  for (const auto& row : rows)
    EXPECT_EQ(show(device_rename(f.session, f.agent.lookup(), row.id, row.name)), row.want) << row.id;
  EXPECT_TRUE(f.service.requests().empty());
  EXPECT_EQ(f.agent.asked, 0);

  auto view = device_rename(f.session, f.agent.lookup(), "v-other", "  Work laptop ");
  ASSERT_TRUE(view.has_value()) << show(view);
  EXPECT_EQ(f.service.requests().at(0).body, R"({"name":"Work laptop"})");
  EXPECT_EQ(view->devices.at(1).name, "Work laptop");
  EXPECT_EQ(f.agent.asked, 1);
}

TEST(DeviceRename, ARenameStaysMadeWhenItsReplyOrTheReloadFails) {
  struct Row {
    const char* what;
    std::function<void(FleetDouble&)> set_up;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"reply not JSON",
       [](FleetDouble& d) { d.answer_with("PATCH", "/devices/v-other", HttpResponse::text(200, "renamed")); },
       bad_answer},
      {"reload unanswered", [](FleetDouble& d) { d.answer_with("GET", "/devices", dropped()); }, network},
  };
  for (const auto& row : rows) {
    Fixture f;
    row.set_up(f.fleet);
    EXPECT_EQ(show(device_rename(f.session, f.agent.lookup(), "v-other", "Desk")), row.want) << row.what;
  }
  // With the PATCH answered by the double itself, the name lands and the reload's failure is answered.
  Fixture f;
  f.fleet.answer_with("GET", "/devices", dropped());
  EXPECT_EQ(show(device_rename(f.session, f.agent.lookup(), "v-other", "Desk")), network);
  EXPECT_EQ(f.fleet.devices().at(1).name, "Desk");
}

TEST(DeviceRemove, RefusesThisComputerAndRemovesAnyOther) {
  Fixture f;
  f.agent.id = "v-this";
  EXPECT_EQ(show(device_remove(f.session, f.agent.lookup(), "v-this")),
            R"({"code":"this_computer","retry_ms":null,"status":0})");
  EXPECT_TRUE(f.service.requests().empty());
  // Letter case makes another id.
  EXPECT_EQ(show(device_remove(f.session, f.agent.lookup(), "V-this")),
            R"(ok {"devices":[{"id":"v-this","kind":"computer","name":"this one","platform":null,"approval":null,)"
            R"("online":false,"state":null,"last_seen_at":null},{"id":"v-other","kind":"computer","name":"laptop",)"
            R"("platform":null,"approval":null,"online":false,"state":null,"last_seen_at":null}],"this_device":"v-this"})");
  EXPECT_EQ(f.sent(), (Lines{"DELETE /devices/V-this", "GET /devices"}));
  f.service.clear_log();
  auto removed = device_remove(f.session, f.agent.lookup(), "v-other");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->devices.size(), 1u);
  EXPECT_EQ(f.agent.asked, 3);
  for (const std::string& id : {std::string(""), std::string("a/b")})
    EXPECT_EQ(show(device_remove(f.session, f.agent.lookup(), id)), bad_answer);
  EXPECT_EQ(f.agent.asked, 5);
  EXPECT_EQ(f.sent(), (Lines{"DELETE /devices/v-other", "GET /devices"}));
}

TEST(DeviceRemove, WithoutTheAgentEveryIdIsSent) {
  Fixture f;
  EXPECT_TRUE(device_remove(f.session, f.agent.lookup(), "v-this").has_value());
  EXPECT_EQ(f.fleet.devices().size(), 1u);
  // Already gone: removed all the same.
  auto again = device_remove(f.session, f.agent.lookup(), "v-this");
  EXPECT_TRUE(again.has_value()) << show(again);
  f.fleet.answer_with("GET", "/devices", dropped());
  EXPECT_EQ(show(device_remove(f.session, f.agent.lookup(), "v-other")), network);
  EXPECT_TRUE(f.fleet.devices().empty());
  f.fleet.answer_with("DELETE", "/devices/v-x", HttpResponse::json(403, R"({"error":"forbidden"})"));
  EXPECT_EQ(show(device_remove(f.session, f.agent.lookup(), "v-x")),
            R"({"code":"forbidden","retry_ms":null,"status":403})");
}

TEST(EnrollmentCodes, AsksForOneToTenCodes) {
  Fixture f;
  const std::string invalid = R"({"code":"invalid","retry_ms":null,"status":0})";
  for (uint8_t count : {0, 11, 255}) EXPECT_EQ(show(enrollment_codes(f.session, count)), invalid) << int(count);
  EXPECT_TRUE(f.service.requests().empty());
  auto one = enrollment_codes(f.session, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(records::write(*one), R"([{"code":"CODE-1","expires_at":"2026-12-18T00:00:00Z"}])");
  ASSERT_TRUE(enrollment_codes(f.session, 10).has_value());
  EXPECT_EQ(f.fleet.code_counts(), (std::vector<int>{1, 10}));
  EXPECT_EQ(f.service.requests().at(0).body, R"({"count":1})");
  EXPECT_EQ(f.service.requests().at(0).header("authorization"), "Bearer tok-1");
}

TEST(EnrollmentCodes, AnswersTheCodesAsTheServiceGaveThem) {
  struct Row {
    const char* what;
    HttpResponse reply;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"more than asked, one without expiry",
       HttpResponse::json(201, R"({"codes":[{"code":"B"},{"code":"A","expires_at":"t"},["C"]],"note":1})"),
       R"(ok [{"code":"B","expires_at":null},{"code":"A","expires_at":"t"},{"code":"C","expires_at":null}])"},
      {"none", HttpResponse::json(200, R"({"codes":[]})"), "ok []"},
      {"array form", HttpResponse::json(200, R"([[{"code":"A"}]])"), R"(ok [{"code":"A","expires_at":null}])"},
      {"an entry without code", HttpResponse::json(200, R"({"codes":[{"code":"A"},{"expires_at":"t"}]})"), bad_answer},
      {"text after the value", HttpResponse::json(200, R"({"codes":[]}])"), bad_answer},
      {"blank", HttpResponse::json(200, "\n"), bad_answer},
      {"refused", HttpResponse::json(429, R"({"error":"too_many_codes","retry_ms":60000})"),
       R"({"code":"too_many_codes","retry_ms":60000,"status":429})"},
      {"no reply", dropped(), network},
  };
  for (const auto& row : rows) {
    Fixture f;
    f.fleet.answer_with("POST", "/enrollment_codes", row.reply);
    EXPECT_EQ(show(enrollment_codes(f.session, 3)), row.want) << row.what;
  }
}

}  // namespace
}  // namespace corvella_desktop::fleet
