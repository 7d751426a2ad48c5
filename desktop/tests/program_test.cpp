// The real desktop program under a private X server and session bus (see session.sh): its window,
// the single-instance guard, the tray over D-Bus, start at login, the bridge driven through
// WebKitWebDriver on the probe page, and the real page reading the commands' answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/tests/harness.h"
#include "testing/double/double.h"
#include "testing/double/report_sink.h"
#include "testing/keyring/private_bus.h"

namespace corvella_desktop::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string program = CORVELLA_DESKTOP_TESTING;
const std::string screenshots = CORVELLA_SCREENSHOT_DIR;

// The program's top-level windows titled "Corvella", less the small one that the tray library makes
// when no tray host is running.
std::vector<XWindow> main_windows(XServer& x) {
  std::vector<XWindow> out;
  for (const auto& w : x.windows("Corvella"))
    if (w.width >= 100) out.push_back(w);
  return out;
}

std::optional<XWindow> main_window(XServer& x, int pid) {
  for (const auto& w : main_windows(x))
    if (w.pid == pid) return w;
  return std::nullopt;
}

bool shown(XServer& x, int pid) {
  auto w = main_window(x, pid);
  return w && w->mapped;
}

bool hidden(XServer& x, int pid) {
  auto w = main_window(x, pid);
  return w && !w->mapped;
}

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The processes of this test's HOME whose name begins with `name` (the program's own web process,
// among the other tests' ones).
std::vector<int> processes_of(const Home& home, const std::string& name) {
  std::vector<int> out;
  const std::string mark = "HOME=" + home.path;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!read(entry.path() / "comm").starts_with(name)) continue;
    std::stringstream environment(read(entry.path() / "environ"));
    for (std::string pair; std::getline(environment, pair, '\0');)
      if (pair == mark) out.push_back(std::stoi(pid));
  }
  return out;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x.connected()) GTEST_SKIP() << "no X server: run under desktop/tests/session.sh";
  }
  XServer x;
  Home home;
};

TEST_F(ProgramTest, WindowOpensAtItsSizeAndCloseOnlyHidesIt) {
  Program app(program, {}, home);
  ASSERT_TRUE(eventually([&] { return shown(x, app.pid()); })) << "the window never showed";
  auto w = *main_window(x, app.pid());
  EXPECT_EQ(w.width, 1040);
  EXPECT_EQ(w.height, 720);
  EXPECT_EQ(w.min_width, 400);
  EXPECT_EQ(w.min_height, 520);

  // Let the page draw, then keep a picture of the window for people to look at.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(x.screenshot(screenshots + "/main-window.png"));

  x.close(w.id);
  ASSERT_TRUE(eventually([&] { return hidden(x, app.pid()); })) << "closing did not hide the window";
  EXPECT_FALSE(app.exit_status().has_value()) << "closing the window ended the program";
}

TEST_F(ProgramTest, ASecondStartShowsTheFirstWindowAndEndsWithStatusZero) {
  for (const std::vector<std::string>& second_args :
       {std::vector<std::string>{}, std::vector<std::string>{"--hidden"}}) {
    SCOPED_TRACE(second_args.empty() ? "no arguments" : "--hidden");
    Program first(program, {}, home);
    ASSERT_TRUE(eventually([&] { return shown(x, first.pid()); }));
    x.close(main_window(x, first.pid())->id);
    ASSERT_TRUE(eventually([&] { return hidden(x, first.pid()); }));

    Program second(program, second_args, home);
    int status = -1;
    ASSERT_TRUE(second.wait_exit(status)) << "the second start did not end";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(eventually([&] { return shown(x, first.pid()); })) << "the first window was not shown again";
    EXPECT_FALSE(main_window(x, second.pid()).has_value()) << "the second start made a window";
    EXPECT_EQ(main_windows(x).size(), 1u);
  }
}

TEST_F(ProgramTest, OnlyTheExactHiddenArgumentStartsHidden) {
  struct Case {
    std::string arg;
    bool hidden;
  };
  const Case cases[] = {{"--hidden", true}, {"--hidden=1", false}, {"-hidden", false}, {"--Hidden", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    TrayHost tray;
    ASSERT_TRUE(tray.owned());
    Program app(program, {c.arg}, home);
    // The tray is made right before the hide: once it registered, the setup step is through.
    ASSERT_TRUE(eventually([&] { return tray.item().has_value(); })) << "the tray never registered";
    ASSERT_TRUE(eventually([&] { return main_window(x, app.pid()).has_value(); }));
    if (c.hidden) EXPECT_TRUE(eventually([&] { return hidden(x, app.pid()); }));
    else EXPECT_TRUE(eventually([&] { return shown(x, app.pid()); }));
    EXPECT_FALSE(app.exit_status().has_value());
  }
}

TEST_F(ProgramTest, TrayMenuReadAndClickedOverTheBus) {
  TrayHost tray;
  ASSERT_TRUE(tray.owned()) << "the stand-in tray host could not take its bus name";
  Program app(program, {}, home);
  ASSERT_TRUE(eventually([&] { return tray.item().has_value(); })) << "the tray never registered";
  auto props = tray.properties();
  EXPECT_EQ(props["Id"], "main");
  EXPECT_EQ(props["Title"], "Corvella");
  EXPECT_EQ(props["IconName"], "corvella-tray");
  EXPECT_TRUE(fs::exists(props["IconThemePath"] + "/corvella-tray.png")) << props["IconThemePath"];

  std::vector<TrayHost::MenuItem> items;
  // The status line reads "Starting…" until the status loop's first tick, which runs at once and,
  // on a computer that is not in a drune, says so.
  ASSERT_TRUE(eventually([&] {
    return (items = tray.menu()).size() == 5 && items[0].label == "This computer is not in a drune yet";
  })) << items.size();
  EXPECT_FALSE(items[0].enabled);
  EXPECT_EQ(items[1].type, "separator");
  EXPECT_EQ(items[2].label, "Open Corvella");
  EXPECT_TRUE(items[2].enabled);
  EXPECT_EQ(items[3].label, "Check for updates\u2026");
  EXPECT_FALSE(items[3].enabled) << "no update key is configured";
  EXPECT_EQ(items[4].label, "Quit");
  EXPECT_TRUE(items[4].enabled);

  ASSERT_TRUE(eventually([&] { return shown(x, app.pid()); }));
  x.close(main_window(x, app.pid())->id);
  ASSERT_TRUE(eventually([&] { return hidden(x, app.pid()); }));
  tray.click(items[0].id);  // the status line does nothing
  tray.click(items[2].id);
  EXPECT_TRUE(eventually([&] { return shown(x, app.pid()); })) << "Open Corvella did not show the window";

  tray.click(items[4].id);
  int status = -1;
  ASSERT_TRUE(app.wait_exit(status)) << "Quit did not end the program";
  EXPECT_EQ(status, 0);
}

// --- the bridge, driven through WebKitWebDriver on the probe page ---

class BridgeTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    driver = std::make_unique<WebDriver>(program, std::vector<std::string>{"--automation", "--probe"}, home);
    ASSERT_TRUE(driver->started()) << driver->failure();
    ASSERT_TRUE(eventually([&] { return driver->run("return !!window.probe;") == json(true); }))
        << "the probe page did not load";
  }
  json call(const std::string& name, const json& args = json::object()) {
    return driver->run("return await window.probe.call(" + json(name).dump() + ", " + args.dump() + ");");
  }
  std::unique_ptr<WebDriver> driver;
};

TEST_F(BridgeTest, AnswersResolveAndRejectWithTheirValues) {
  struct Case {
    std::string name;
    json args;
    json want;
  };
  const Case cases[] = {
      {"session_view", json::object(), {{"ok", {{"signed_in", false}, {"offline", false}}}}},
      {"specs", json::object(), {{"err", {{"code", "network"}, {"retry_ms", nullptr}, {"status", 0}}}}},
      {"stop_asking", json::object(), {{"ok", nullptr}}},
      {"About", json::object(), {{"err", "Command About not found"}}},
      {"about ", json::object(), {{"err", "Command about  not found"}}},
      {"plugin:autostart|enable", json::object(), {{"err", "Command plugin:autostart|enable not found"}}},
      {"plugin:updater|check", json::object(), {{"err", "Command plugin:updater|check not found"}}},
      {"set_start_at_login", json::object(),
       {{"err", "invalid args `on` for command `set_start_at_login`: missing value"}}},
      {"set_start_at_login", {{"on", "yes"}},
       {{"err", "invalid args `on` for command `set_start_at_login`: invalid type: string \"yes\", expected a boolean"}}},
      {"request_reset", {{"email", "nobody"}}, {{"err", {{"code", "bad_email"}, {"retry_ms", nullptr}, {"status", 0}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.name, c.args), c.want);
  }
}

TEST_F(BridgeTest, AChannelDeliversEveryMessageInOrderBeforeTheAnswer) {
  constexpr int count = 2000;
  auto got = driver->run("return await window.probe.stream('ask', 'pieces', {model: '" + std::to_string(count) +
                         "', messages: [], guest: null});");
  ASSERT_TRUE(got.contains("events")) << got.dump();
  EXPECT_EQ(got["outcome"], (json{{"ok", "done"}}));
  EXPECT_EQ(got["releasedBeforeAnswer"], true) << "the answer came before the end marker";
  ASSERT_EQ(got["events"].size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(got["events"][i], "piece " + std::to_string(i)) << i;
}

TEST_F(BridgeTest, ThePageReachesNoNetworkAddressAndCannotNavigateAway) {
  Listener server;
  std::string address = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(driver->run("return await window.probe.reach('" + address + "/data');"), "blocked");
  EXPECT_EQ(driver->run("return await new Promise((done) => { const s = new WebSocket('ws://127.0.0.1:" +
                        std::to_string(server.port()) +
                        "/'); s.onerror = () => done('blocked'); s.onopen = () => done('open'); }).catch(() => 'blocked');"),
            "blocked");
  std::string start = driver->url();
  EXPECT_EQ(start, "corvella://localhost/index.html");
  driver->run("window.open('" + address + "/popup'); location.href = '" + address + "/away'; return 1;");
  // A bridge round trip after the attempt: by then the navigation was decided.
  EXPECT_EQ(call("stop_asking"), (json{{"ok", nullptr}}));
  EXPECT_EQ(driver->url(), start);
  EXPECT_EQ(driver->run("return location.href;"), start);
  EXPECT_EQ(server.connections(), 0) << "the page reached the loopback server";
}

TEST_F(BridgeTest, TheStatusLineCanBeSetFromATaskThread) {
  TrayHost tray;
  ASSERT_TRUE(tray.owned());
  // The program started before the stand-in host: the tray library registers once the host appears.
  ASSERT_TRUE(eventually([&] { return tray.item().has_value(); })) << "the tray never registered";
  for (bool paused : {true, false}) {
    EXPECT_EQ(call("set_paused", {{"paused", paused}}), (json{{"ok", nullptr}}));
    std::string want = paused ? "Paused: yes" : "Paused: no";
    EXPECT_TRUE(eventually([&] {
      auto items = tray.menu();
      return !items.empty() && items[0].label == want;
    })) << want;
  }
}

TEST_F(BridgeTest, ThePolicyArrivesWithThePage) {
  EXPECT_EQ(driver->run("return document.scripts.length;"), 1) << "the page is one script";
  // WebDriver's own scripts pass the policy by; a script element the page adds does not.
  EXPECT_EQ(driver->run("const s = document.createElement('script');"
                        "s.textContent = 'window.inlineRan = true;';"
                        "document.head.appendChild(s);"
                        "return window.inlineRan === true ? 'ran' : 'refused';"),
            "refused");
}

TEST_F(ProgramTest, TheEmbeddedPageStartsAndReachesTheBridge) {
  WebDriver page(program, {"--automation"}, home);
  ASSERT_TRUE(page.started()) << page.failure();
  EXPECT_EQ(page.url(), "corvella://localhost/index.html");
  // The page asks for the session view at start; whatever the answer, it draws it: the sign-in
  // gate, the shell, or the start error.
  EXPECT_TRUE(eventually([&] {
    return page.run("return !!document.querySelector('main.gate form, main.shell nav, main [role=alert]');") ==
           json(true);
  })) << page.run("return document.body.innerHTML;").dump();
  EXPECT_EQ(page.run("return getComputedStyle(document.body).backgroundColor;"), "rgb(7, 11, 26)")
      << "the stylesheet did not load";
  // The wallet's idempotency keys and the clipboard need a secure context.
  EXPECT_EQ(page.run("return isSecureContext && typeof crypto.randomUUID === 'function' && !!navigator.clipboard;"),
            json(true));
}

TEST_F(BridgeTest, StartAtLoginRoundTrip) {
  std::string entry = home.config() + "/autostart/Corvella.desktop";
  EXPECT_EQ(call("set_start_at_login", {{"on", true}}), (json{{"ok", true}}));
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_NE(read(entry).find("\nExec=" + fs::canonical(program).string() + " --hidden\n"), std::string::npos)
      << read(entry);
  EXPECT_EQ(call("set_start_at_login", {{"on", false}}), (json{{"ok", false}}));
  EXPECT_FALSE(fs::exists(entry));

  // An autostart folder that cannot be made: the facility's text, as a plain text.
  fs::remove_all(home.config() + "/autostart");
  std::ofstream(home.config() + "/autostart") << "in the way";
  auto got = call("set_start_at_login", {{"on", true}});
  ASSERT_TRUE(got.contains("err") && got["err"].is_string()) << got.dump();
  EXPECT_NE(got["err"].get<std::string>().find("is not a folder"), std::string::npos);
}

TEST_F(BridgeTest, AboutCrashReportsAndUpdatesWithoutAnAddressOrAKey) {
  json about = call("about");
  ASSERT_TRUE(about.contains("ok")) << about.dump();
  EXPECT_EQ(about["ok"]["version"], "0.2.0");
  EXPECT_EQ(about["ok"]["crash_reports"], true);
  EXPECT_EQ(about["ok"]["report_address"], false);
  EXPECT_EQ(about["ok"]["can_update"], false);
  EXPECT_EQ(about["ok"]["start_at_login"], false);

  EXPECT_EQ(call("set_crash_reports", {{"on", false}}), (json{{"ok", false}}));
  json saved = json::parse(read(home.path + "/data/app.corvella.desktop/settings.json"));
  EXPECT_EQ(saved["no_crash_reports"], true);
  EXPECT_EQ(call("about")["ok"]["crash_reports"], false);
  EXPECT_EQ(call("set_start_at_login", {{"on", true}}), (json{{"ok", true}}));
  EXPECT_EQ(call("about")["ok"]["start_at_login"], true);

  EXPECT_EQ(call("update_check"), (json{{"err", {{"code", "no_update_key"}, {"retry_ms", nullptr}, {"status", 0}}}}));
  auto install = driver->run("return await window.probe.stream('update_install', 'progress', {});");
  EXPECT_EQ(install["outcome"], (json{{"err", {{"code", "no_update"}, {"retry_ms", nullptr}, {"status", 0}}}}))
      << install.dump();
}

// The real page on the real bodies, with a service double and a Secret Service of its own: what the
// page shows is read from the commands' answers, error records and channel messages as the program
// writes them (about, request_reset, sign_in, wallet_view, models, ask, public_drunes, public_chat,
// sign_out).
TEST_F(ProgramTest, TheRealPageShowsTheAnswersOfTheRealBodies) {
  corvella_testing::PrivateBus bus(true);
  if (!bus.trouble().empty()) GTEST_SKIP() << bus.trouble();
  corvella_testing::ServiceDouble server;
  const std::string account =
      R"({"id":"acc-1","email":"ann@example.com","display_name":"Ann","confirmed":true})";
  server.route("POST", "/api/v1/sessions", [&](const corvella_testing::HttpRequest&) {
    return corvella_testing::HttpResponse::json(200, R"({"account":)" + account + R"(,"session_token":"tok-1"})");
  });
  server.route("DELETE", "/api/v1/sessions/current",
               [](const corvella_testing::HttpRequest&) { return corvella_testing::HttpResponse::json(204, ""); });
  server.route("GET", "/api/v1/wallet", [](const corvella_testing::HttpRequest&) {
    return corvella_testing::HttpResponse::json(
        200, R"({"balances":{"purchased":2000,"promotional":1000,"held":0,"pending_earnings":3000,"settled_earnings":0},)"
             R"("spendable":3000,"subcredits_per_credit":1000})");
  });
  server.route("GET", "/api/v1/wallet/history", [](const corvella_testing::HttpRequest&) {
    return corvella_testing::HttpResponse::json(200, R"({"entries":[]})");
  });
  // The remembered drune: its hosting, its served models, and a question streamed in two pieces.
  server.route("GET", "/api/v1/drunes/d1/hosting", [](const corvella_testing::HttpRequest&) {
    return corvella_testing::HttpResponse::json(200, R"({"catalogue":[],"machines":[]})");
  });
  server.route("GET", "/api/v1/drunes/d1/models", [](const corvella_testing::HttpRequest&) {
    return corvella_testing::HttpResponse::json(200, R"({"models":[{"name":"llama-3","machines":["dev-2"]}]})");
  });
  server.route("POST", "/api/v1/drunes/d1/chat/completions", [](const corvella_testing::HttpRequest&) {
    corvella_testing::HttpResponse r;
    r.content_type = "text/event-stream";
    r.body = "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n"
             "data: {\"choices\":[{\"delta\":{\"content\":\"lo there\"}}]}\n\n"
             "data: [DONE]\n\n";
    return r;
  });
  fs::create_directories(home.path + "/data/app.corvella.desktop");
  std::ofstream(home.path + "/data/app.corvella.desktop/settings.json") << R"({"drune":{"id":"d1","name":"Mine"}})";
  server.route("GET", "/api/v1/public_drunes", [](const corvella_testing::HttpRequest& r) {
    if (r.param("q") != "gpu") return corvella_testing::HttpResponse::json(200, R"({"drunes":[]})");
    return corvella_testing::HttpResponse::json(
        200, R"({"drunes":[{"id":"pd-1","name":"GPU Friends","description":"Shared cards","open_chat":true,)"
             R"("chat_price":1500}]})");
  });
  server.route("GET", "/api/v1/public_drunes/pd-1/models", [](const corvella_testing::HttpRequest&) {
    return corvella_testing::HttpResponse::json(
        200, R"({"models":[{"name":"llama-3"}],"allowance":{"daily_limit":20,"used_today":3,"price":1500}})");
  });

  ::setenv("CORVELLA_SERVER", server.base_url().c_str(), 1);
  WebDriver page(program, {"--automation"}, home);
  ::unsetenv("CORVELLA_SERVER");
  ASSERT_TRUE(page.started()) << page.failure();

  // Page helpers: a control's text, a click on a button by its label, typing into a labelled field
  // the way React sees it, and waiting for a text.
  const std::string helpers = R"(
    const text = (sel) => document.querySelector(sel)?.textContent ?? null;
    const click = (label) => {
      const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === label);
      if (!b) throw new Error('no button ' + label);
      b.click();
    };
    const type = (label, value) => {
      const l = [...document.querySelectorAll('label')].find((x) => x.textContent.trim().startsWith(label));
      const input = l.querySelector('input');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    };
    const submit = () => document.querySelector('form').requestSubmit();
    const board = () => document.querySelector('.board:not([hidden])');
  )";
  auto run = [&](const std::string& body) { return page.run(helpers + body); };
  auto shows = [&](const std::string& script, const json& want) {
    return eventually([&] { return run(script) == want; });
  };

  // Signed out: the gate, and the about record in its footer.
  ASSERT_TRUE(shows("return !!document.querySelector('main.gate form');", true))
      << run("return document.body.innerHTML;").dump();
  EXPECT_TRUE(shows("return text('footer');", "Corvella 0.2.0 \u00b7 linux x86_64")) << run("return text('footer');");

  // A refusal made by the program itself reaches the page as its error record.
  run("click('Forgot password?'); return 1;");
  run("type('Email', 'nobody'); submit(); return 1;");
  EXPECT_TRUE(shows("return text('[role=alert]');", "Enter an email address."))
      << run("return document.body.innerHTML;").dump();

  // Sign in: the session view of the answer opens the shell under the account's name.
  run("click('Back to sign in'); return 1;");
  run("type('Email', 'ann@example.com'); type('Password', 'correct horse'); submit(); return 1;");
  ASSERT_TRUE(shows("return text('.side-foot')?.startsWith('Signed in as Ann') ?? false;", true))
      << run("return document.body.innerHTML;").dump();
  auto sent = server.requests_to("/api/v1/sessions");
  ASSERT_EQ(sent.size(), 1u);
  json body = json::parse(sent[0].body);
  EXPECT_EQ(body["email"], "ann@example.com");
  EXPECT_EQ(body["password"], "correct horse");

  // The wallet's balances, divided by the wallet's own subcredits per credit.
  run("click('Wallet'); return 1;");
  EXPECT_TRUE(shows(R"(return [...document.querySelectorAll('.board:not([hidden]) dd')].map((d) => d.textContent);)",
                    json::array({"2", "1", "0", "3", "0"})))
      << run("return document.querySelector('.board:not([hidden])')?.innerHTML ?? null;").dump();
  EXPECT_TRUE(shows("return text('.board:not([hidden])').includes('Nothing has moved yet.');", true));

  // A question to the remembered drune's model: its pieces come over the channel into the answer.
  run("click('Ask a model'); return 1;");
  ASSERT_TRUE(shows("return [...board().querySelectorAll('select option')].map((o) => o.textContent);",
                    json::array({"llama-3 \u00b7 dev-2"})))
      << run("return board().innerHTML;").dump();
  run(R"(const area = board().querySelector('textarea');
         Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, 'Say hello');
         area.dispatchEvent(new Event('input', { bubbles: true }));
         area.form.requestSubmit();
         return 1;)");
  EXPECT_TRUE(shows("return [...board().querySelectorAll('p.said')].map((p) => p.lastChild.textContent);",
                    json::array({"Say hello", "Hello there"})))
      << run("return board().innerHTML;").dump();
  auto asked = server.requests_to("/api/v1/drunes/d1/chat/completions");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(json::parse(asked[0].body)["model"], "llama-3");
  EXPECT_EQ(json::parse(asked[0].body)["messages"], json::parse(R"([{"content":"Say hello","role":"user"}])"));

  // A public drune found by its name, and its chat terms: the models offered and the price asked.
  run("click('A public drune'); return 1;");
  ASSERT_TRUE(shows("return !!board().querySelector('input[aria-label=\"Public drune to chat with\"]');", true))
      << run("return board().innerHTML;").dump();
  run(R"(const input = board().querySelector('input[aria-label="Public drune to chat with"]');
         Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, 'gpu');
         input.dispatchEvent(new Event('input', { bubbles: true }));
         input.form.requestSubmit();
         return 1;)");
  EXPECT_TRUE(shows("return [text('.board:not([hidden]) .model h3'), text('.board:not([hidden]) .model p.muted')];",
                    json::array({"GPU Friends", "1.5 credits a message"})))
      << run("return board().innerHTML;").dump();
  run("click('Chat with this drune'); return 1;");
  EXPECT_TRUE(shows("return [...board().querySelectorAll('select option')].map((o) => o.value);",
                    json::array({"llama-3"})))
      << run("return board().innerHTML;").dump();
  EXPECT_TRUE(shows("return board().textContent.includes('17 of 20 messages left today.') && "
                    "text('.board:not([hidden]) .notice strong') === '1.5 credits a message';",
                    true))
      << run("return board().innerHTML;").dump();

  // Sign out: the answer's session view brings the gate back.
  run("click('Settings'); return 1;");
  run("click('Sign out'); return 1;");
  EXPECT_TRUE(shows("return !!document.querySelector('main.gate form');", true))
      << run("return document.body.innerHTML;").dump();
  EXPECT_EQ(server.requests_to("/api/v1/sessions/current").size(), 1u);
}

// A session's log-out (SIGTERM), Ctrl-C (SIGINT) and a closed terminal (SIGHUP) end the program
// the way the tray's Quit does: the agent it started is stopped before it ends.
TEST_F(ProgramTest, StopSignalsEndTheProgramAndItsAgent) {
  fs::create_directories(home.config() + "/corvella");
  std::ofstream(home.config() + "/corvella/agent.json") << "{}";
  const std::string agent = home.path + "/corvella-agent";
  std::ofstream(agent) << "#!/bin/sh\n"
                          "echo $$ > \"$HOME/agent.pid\"\n"
                          "trap 'echo stopped > \"$HOME/agent.stopped\"; exit 0' TERM\n"
                          "while :; do sleep 0.1; done\n";
  fs::permissions(agent, fs::perms::owner_all);
  ::setenv("CORVELLA_AGENT", agent.c_str(), 1);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    fs::remove(home.path + "/agent.pid");
    fs::remove(home.path + "/agent.stopped");
    Program app(program, {}, home);
    ASSERT_TRUE(eventually([&] { return fs::exists(home.path + "/agent.pid"); })) << "the agent was never started";
    ASSERT_TRUE(eventually([&] { return shown(x, app.pid()); }));
    ::kill(app.pid(), signal);
    int status = -1;
    ASSERT_TRUE(app.wait_exit(status)) << "the program did not end";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(home.path + "/agent.stopped")) << "the agent was not stopped";
    int agent_pid = std::stoi(read(home.path + "/agent.pid"));
    EXPECT_TRUE(eventually([&] { return ::kill(agent_pid, 0) != 0; })) << "the agent outlived the program";
  }
  ::unsetenv("CORVELLA_AGENT");
}

// The page comes back after its web process ended (killed here, as after a crash): a new web
// process starts for it. The web view keeps its data and cache only under the application's
// identifier.
TEST_F(ProgramTest, ThePageComesBackAfterItsWebProcessEnds) {
  // Driven only to know when the page has loaded: the driver's session ends with the web process.
  WebDriver page(program, {"--automation", "--probe"}, home);
  ASSERT_TRUE(page.started()) << page.failure();
  ASSERT_TRUE(eventually([&] { return page.run("return !!window.probe;") == json(true); }));
  auto web = processes_of(home, "WebKitWebProces");
  ASSERT_EQ(web.size(), 1u);
  ASSERT_EQ(::kill(web[0], SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    auto now = processes_of(home, "WebKitWebProces");
    return now.size() == 1 && now[0] != web[0];
  })) << "no web process started for the page again";
  EXPECT_EQ(processes_of(home, "corvella-deskto").size(), 1u) << "the program ended";

  // Nothing of the web view's lies in folders named after the program rather than its identifier.
  for (const char* base : {"/data", "/cache"})
    for (const auto& entry : fs::directory_iterator(home.path + base))
      EXPECT_FALSE(entry.path().filename().string().starts_with("corvella-desktop")) << entry.path();
  EXPECT_TRUE(fs::is_directory(home.path + "/data/app.corvella.desktop/webview"));
}

TEST_F(ProgramTest, AgentTroubleIsReportedToTheConfiguredAddress) {
  corvella_testing::ServiceDouble server;
  corvella_testing::ReportSink sink(server, "4");
  // Enrolled, but the agent program is present and cannot be started: trouble on the first tick.
  fs::create_directories(home.config() + "/corvella");
  std::ofstream(home.config() + "/corvella/agent.json") << "{}";
  std::string not_a_program = home.path + "/not-a-program";
  std::ofstream(not_a_program) << "plain text";
  ::setenv("CORVELLA_SENTRY_DSN", sink.dsn("key").c_str(), 1);
  ::setenv("CORVELLA_AGENT", not_a_program.c_str(), 1);
  WebDriver page(program, {"--automation", "--probe"}, home);
  ::unsetenv("CORVELLA_SENTRY_DSN");
  ::unsetenv("CORVELLA_AGENT");
  ASSERT_TRUE(page.started()) << page.failure();
  ASSERT_TRUE(eventually([&] { return page.run("return !!window.probe;") == json(true); }));
  EXPECT_EQ(page.run("return (await window.probe.call('about', {})).ok.report_address;"), json(true));

  ASSERT_TRUE(eventually([&] { return !sink.envelopes().empty(); })) << "no report arrived";
  auto envelope = sink.envelopes()[0];
  EXPECT_EQ(envelope.problem, "");
  ASSERT_EQ(envelope.items.size(), 1u);
  const json& event = envelope.items[0].event;
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["where"], "agent");
  EXPECT_EQ(event["message"]["formatted"], "agent: the agent keeps stopping, or could not be started");
  EXPECT_EQ(envelope.request.header("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=corvella-desktop/0.2.0, sentry_key=key");
}

}  // namespace
}  // namespace corvella_desktop::testing
