// What a new user does, start to end, through the real window: the test build of corvella-desktop
// with the real agent beside it, a real Secret Service, and the local service, driven over
// WebKitWebDriver. Every step checks what the page shows and what the service received.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop/tests/harness.h"
#include "testing/demo/demo_service.h"
#include "testing/keyring/private_bus.h"

namespace corvella_desktop::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string program = CORVELLA_DESKTOP_TESTING;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json read_json(const fs::path& path) { return json::parse(read_file(path), nullptr, false); }

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The agents running from the program's folder with `home` as their HOME.
std::vector<int> agents_of(const Home& home) {
  const fs::path agent = fs::path(program).parent_path() / "corvella-agent";
  const std::string want = "HOME=" + home.path;
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) != agent) continue;
    std::stringstream env(read_file(e.path() / "environ"));
    for (std::string var; std::getline(env, var, '\0');)
      if (var == want) {
        out.push_back(std::stoi(name));
        break;
      }
  }
  return out;
}

// The page helpers: a control's text, a click on a button by its label (inside `scope` when given),
// typing into a field the way React sees it, and the shown board.
const std::string helpers = R"(
  const board = () => document.querySelector('.board:not([hidden])');
  const text = (sel) => document.querySelector(sel)?.textContent ?? null;
  const setValue = (input, value) => {
    const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const buttonIn = (scope, label) =>
    [...scope.querySelectorAll('button')].find((x) => x.textContent.trim() === label && !x.disabled);
  const click = (label, scope = document) => {
    const b = buttonIn(scope, label);
    if (!b) throw new Error('no enabled button ' + label);
    b.click();
  };
  const section = (label) => click(label, document.querySelector('nav.side'));
  const field = (label, scope = document) => {
    const l = [...scope.querySelectorAll('label')].find((x) => x.textContent.trim().startsWith(label));
    return l?.querySelector('input, textarea') ?? scope.querySelector(`[aria-label="${label}"]`);
  };
  const type = (label, value, scope = document) => setValue(field(label, scope), value);
  const card = (title) => [...board().querySelectorAll('section.card')].find((c) => c.querySelector('h2')?.textContent === title);
  // The top of each column of the shown board, once the cards' entrances have ended.
  const columnTops = async () => {
    const entrances = board().getAnimations({ subtree: true }).filter((a) => a.animationName === 'rise');
    await Promise.race([Promise.all(entrances.map((a) => a.finished)), new Promise((r) => setTimeout(r, 5000))]);
    const tops = {};
    for (const c of board().querySelectorAll('.card')) {
      const r = c.getBoundingClientRect();
      tops[Math.round(r.left)] = Math.min(tops[Math.round(r.left)] ?? Infinity, Math.round(r.top));
    }
    return Object.values(tops);
  };
  const item = (name) => [...board().querySelectorAll('.model')].find((m) => m.querySelector('h3')?.firstChild?.textContent === name);
)";

class JourneyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x.connected()) GTEST_SKIP() << "no X server: run under desktop/tests/session.sh";
  }
  XServer x;
};

TEST_F(JourneyTest, ANewUserSignsUpPairsUsesEveryScreenUnpairsAndLeaves) {
  corvella_testing::PrivateBus bus(true);
  if (!bus.trouble().empty()) GTEST_SKIP() << bus.trouble();
  corvella_testing::DemoService::Options options;
  options.install_stage = 300ms;
  options.piece_gap = 150ms;
  corvella_testing::DemoService service(options);
  Home home;
  const fs::path agent_folder = fs::path(home.config()) / "corvella";
  const fs::path settings = fs::path(home.path) / "data" / "app.corvella.desktop" / "settings.json";

  ::unsetenv("CORVELLA_AGENT");
  ::setenv("CORVELLA_SERVER", service.base_url().c_str(), 1);
  ::setenv("CORVELLA_SENTRY_DSN", "off", 1);
  WebDriver page(program, {"--automation"}, home);
  ::unsetenv("CORVELLA_SERVER");
  ASSERT_TRUE(page.started()) << page.failure();

  auto run = [&](const std::string& body) { return page.run(helpers + body); };
  auto act = [&](const std::string& body) { return run(body + "; return 1;"); };
  auto shows = [&](const std::string& script, const json& want) {
    return eventually([&] { return run(script) == want; });
  };
  auto board_html = [&] { return run("return board()?.innerHTML ?? document.body.innerHTML;").dump(); };
  auto account = [&](const std::string& email) -> json {
    for (const auto& a : json(service.state()["accounts"]))
      if (a["email"] == email) return a;
    return nullptr;
  };
  auto requests = [&](const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& r : service.http().requests_to(path)) n += r.method == method;
    return n;
  };
  auto agent_pid = [&]() -> int {
    json control = read_json(agent_folder / "control.json");
    return control.is_object() && control["pid"].is_number_integer() ? control["pid"].get<int>() : 0;
  };

  // Sign up: the gate's form makes the account and signs in under its name.
  ASSERT_TRUE(shows("return !!document.querySelector('main.gate form');", true)) << board_html();
  act("click('Create account')");
  act("type('Email', 'walker@corvella.test'); type('Name', 'Walker'); type('Password', 'a long password')");
  act("document.querySelector('main.gate form').requestSubmit()");
  ASSERT_TRUE(shows("return text('.side-foot')?.startsWith('Signed in as Walker') ?? false;", true)) << board_html();
  ASSERT_FALSE(account("walker@corvella.test").is_null());
  EXPECT_EQ(account("walker@corvella.test")["display_name"], "Walker");

  // The board's columns start level (a new account's Settings fills two).
  const std::string level = "const t = await columnTops(); return t.length > 1 && Math.max(...t) - Math.min(...t) <= 1;";
  act("section('Settings')");
  EXPECT_TRUE(shows(level, true)) << run("return columnTops();").dump();

  // Sign out, then in again with the same e-mail and password.
  act("click('Sign out')");
  ASSERT_TRUE(shows("return !!document.querySelector('main.gate form');", true)) << board_html();
  EXPECT_EQ(account("walker@corvella.test")["signed_in_tokens"], 0);
  act("type('Email', 'walker@corvella.test'); type('Password', 'a long password')");
  act("document.querySelector('main.gate form').requestSubmit()");
  ASSERT_TRUE(shows("return text('.side-foot')?.startsWith('Signed in as Walker') ?? false;", true)) << board_html();
  EXPECT_EQ(account("walker@corvella.test")["signed_in_tokens"], 1);

  // Pair this computer: the agent enrolls with a one-time code, the computer goes into a new drune,
  // and the agent joins the service's device socket and is shown connected.
  act("section('This computer')");
  ASSERT_TRUE(shows("return !!buttonIn(board(), 'Pair this computer');", true)) << board_html();
  act("click('Pair this computer', board())");
  ASSERT_TRUE(shows("return [...board().querySelectorAll('.pill')].some((p) => p.textContent === 'Connected');", true))
      << board_html() << "\nagent.log: " << read_file(agent_folder / "agent.log");
  json state = service.state();
  ASSERT_EQ(state["devices"].size(), 1u);
  const std::string device = state["devices"][0]["id"];
  ASSERT_EQ(state["drunes"].size(), 1u);
  EXPECT_EQ(state["drunes"][0]["devices"], json::array({device}));
  EXPECT_EQ(service.joined(), std::vector<std::string>{device});
  // Joined, the agent reports its hardware and its models.
  auto reported = [&](const std::string& from, const std::string& event) {
    for (const auto& f : service.frames())
      if (f["device"] == from && f["event"] == event) return true;
    return false;
  };
  EXPECT_TRUE(eventually([&] { return reported(device, "inspect") && reported(device, "models"); }))
      << service.frames().dump();
  EXPECT_TRUE(fs::exists(agent_folder / "agent.json"));
  // The hardware screen shows what the agent reported.
  json processor;
  for (const auto& f : service.frames())
    if (f["device"] == device && f["event"] == "inspect") processor = f["payload"]["cpu"]["model"];
  act("section('Hardware')");
  if (processor.is_string())
    EXPECT_TRUE(shows("return board().textContent.includes(" + processor.dump() + ");", true)) << board_html();
  EXPECT_TRUE(shows(level, true)) << run("return columnTops();").dump();
  act("section('This computer')");
  EXPECT_EQ(read_json(settings)["drune"]["id"], state["drunes"][0]["id"]);

  // The rules: a change is saved in settings.json at once.
  const std::string mains =
      "[...board().querySelectorAll('label')].find((l) => l.textContent.includes('Only on mains power')).querySelector('input')";
  for (bool on : {true, false}) {
    act(mains + ".click()");
    EXPECT_TRUE(shows("return " + mains + ".checked;", on)) << board_html();
    EXPECT_TRUE(eventually([&] { return read_json(settings)["rules"]["only_mains"] == on; })) << read_file(settings);
  }

  // Pause and resume by hand: the page's state, the rule in settings.json and the agent's marker.
  act("click('Pause', board())");
  EXPECT_TRUE(shows("return [...board().querySelectorAll('.pill')].some((p) => p.textContent === 'Paused');", true))
      << board_html();
  EXPECT_EQ(read_json(settings)["rules"]["paused_by_hand"], true);
  EXPECT_TRUE(eventually([&] { return fs::exists(agent_folder / "paused"); }));
  act("click('Resume', board())");
  EXPECT_TRUE(shows("return [...board().querySelectorAll('.pill')].some((p) => p.textContent === 'Connected');", true))
      << board_html();
  EXPECT_EQ(read_json(settings)["rules"]["paused_by_hand"], false);
  EXPECT_TRUE(eventually([&] { return !fs::exists(agent_folder / "paused"); }));

  // Drunes: create one, rename it, delete it.
  act("section('Drunes')");
  ASSERT_TRUE(shows("return !!field('Create another drune', board());", true)) << board_html();
  act("type('Create another drune', 'Lab', board()); click('Create drune', board())");
  ASSERT_TRUE(shows("return !!card('Lab');", true)) << board_html();
  EXPECT_EQ(requests("POST", "/api/v1/drunes"), 2u);  // the pairing's "My drune", then this one
  act("click('Rename', card('Lab'))");
  act("type('New name', 'Lab two', card('Lab')); click('Save', card('Lab'))");
  ASSERT_TRUE(shows("return !!card('Lab two');", true)) << board_html();
  auto drune_names = [&] {
    std::vector<std::string> names;
    for (const auto& d : json(service.state()["drunes"])) names.push_back(d["name"]);
    return names;
  };
  EXPECT_EQ(drune_names(), (std::vector<std::string>{"My drune", "Lab two"}));
  act("click('Delete…', card('Lab two'))");
  act("click('Delete drune', card('Lab two'))");
  ASSERT_TRUE(shows("return !card('Lab two') && !!card('My drune');", true)) << board_html();
  EXPECT_EQ(drune_names(), std::vector<std::string>{"My drune"});

  // Devices: rename this computer, and ask for two enrollment codes.
  act("section('Devices')");
  const std::string old_name = json(service.state()["devices"][0]["name"]).dump();
  ASSERT_TRUE(shows("return !!item(" + old_name + ");", true)) << board_html();
  act("click('Rename', item(" + old_name + "))");
  act("type('New name', 'desk-box', item(" + old_name + ")); click('Save', item(" + old_name + "))");
  ASSERT_TRUE(shows("return !!item('desk-box');", true)) << board_html();
  EXPECT_EQ(service.state()["devices"][0]["name"], "desk-box");
  act("type('Codes', '2', board()); click('Get codes', board())");
  ASSERT_TRUE(shows("return board().querySelectorAll('ul.codes li').length;", 2)) << board_html();
  EXPECT_EQ(service.state()["open_codes"], 2);

  // Models: install one on this computer; the page follows it to ready.
  act("section('Models')");
  auto model = [](const std::string& title) { return "item('" + title + "')"; };
  ASSERT_TRUE(shows("return !!" + model("Qwen 2.5 0.5B") + " && !!buttonIn(" + model("Qwen 2.5 0.5B") + ", 'Install');",
                    true))
      << board_html();
  act("click('Install', " + model("Qwen 2.5 0.5B") + ")");
  EXPECT_TRUE(shows("return " + model("Qwen 2.5 0.5B") + ".querySelector('.pill')?.textContent ?? null;", "Ready"))
      << board_html();
  EXPECT_EQ(service.state()["devices"][0]["hosting"][0]["state"], "ready");
  EXPECT_EQ(requests("PUT", "/api/v1/drunes/" + service.state()["drunes"][0]["id"].get<std::string>() + "/devices/" +
                                device + "/models/qwen2.5:0.5b"),
            1u);

  // Ask it: the pieces arrive one by one; a second question is stopped midway.
  act("section('Ask a model')");
  ASSERT_TRUE(shows("return [...board().querySelectorAll('select option')].map((o) => o.value);",
                    json::array({"qwen2.5:0.5b"})))
      << board_html();
  auto answer = "const said = [...board().querySelectorAll('p.said.assistant')]; "
                "return said.length ? said[said.length - 1].lastChild.textContent : null;";
  auto ask = [&](const std::string& question) {
    act("type('Your question', " + json(question).dump() + ", board()); board().querySelector('textarea').form.requestSubmit()");
  };
  ask("Say hello");
  std::set<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    json shown = run(answer);
    if (shown.is_string()) seen.insert(shown.get<std::string>());
    return shown.is_string() && shown.get<std::string>().ends_with("what it makes.");
  })) << board_html();
  EXPECT_GT(seen.size(), 2u) << "the answer did not arrive in pieces";
  const std::string asking = "return [...board().querySelectorAll('button')].some((b) => b.textContent.trim() === 'Stop');";
  ASSERT_TRUE(shows(asking, false)) << board_html();
  ask("And once more");
  ASSERT_TRUE(eventually([&] {
    json shown = run("const said = [...board().querySelectorAll('p.said.assistant')]; "
                     "return said.length === 2 ? said[1].lastChild.textContent : null;");
    return shown.is_string() && shown.get<std::string>().find("piece by piece") != std::string::npos;
  })) << board_html();
  act("click('Stop', board())");
  ASSERT_TRUE(shows(asking, false)) << board_html();
  std::string stopped = run(answer).get<std::string>();
  EXPECT_FALSE(stopped.ends_with("what it makes.")) << stopped;
  // The service would have sent several more pieces by now, had the answer gone on.
  std::this_thread::sleep_for(6 * options.piece_gap);
  EXPECT_EQ(run(answer), stopped);
  EXPECT_EQ(service.http().requests_to("/api/v1/drunes/" + service.state()["drunes"][0]["id"].get<std::string>() +
                                       "/chat/completions")
                .size(),
            2u);

  // The wallet: two credits of settled earnings converted into spendable ones.
  act("section('Wallet')");
  int64_t settled = account("walker@corvella.test")["wallet"]["balances"]["settled_earnings"];
  ASSERT_TRUE(shows("return !!field('Convert to spendable credits', board());", true)) << board_html();
  act("type('Convert to spendable credits', '2', board())");
  act("[...board().querySelectorAll('button.primary')].find((b) => b.textContent.startsWith('Convert ')).click()");
  EXPECT_TRUE(shows("return board().textContent.includes('Converted 2 credits.');", true)) << board_html();
  EXPECT_EQ(account("walker@corvella.test")["wallet"]["balances"]["settled_earnings"], settled - 2000);

  // The free chat: one message and its answer.
  act("section('Free chat')");
  ASSERT_TRUE(shows("return !!field('Your message', board());", true)) << board_html();
  act("type('Your message', 'Hi there', board()); click('Send', board())");
  EXPECT_TRUE(shows("return board().textContent.includes('This is the local service answering.');", true))
      << board_html();
  EXPECT_EQ(account("walker@corvella.test")["chat_used"], 1);

  // Unpair: the agent stops and forgets this computer's identity; no agent is left running.
  act("section('This computer')");
  int first_agent = agent_pid();
  ASSERT_TRUE(alive(first_agent));
  act("click('Unpair this computer', board())");
  ASSERT_TRUE(shows("return !!buttonIn(board(), 'Pair this computer');", true)) << board_html();
  EXPECT_TRUE(eventually([&] { return !alive(first_agent); })) << "the agent outlived the unpairing";
  EXPECT_FALSE(fs::exists(agent_folder / "agent.json"));
  EXPECT_TRUE(eventually([&] { return agents_of(home).empty(); }))
      << "an agent runs after the unpairing: " << ::testing::PrintToString(agents_of(home));
  EXPECT_TRUE(eventually([&] { return service.joined().empty(); }))
      << "still joined: " << ::testing::PrintToString(service.joined());

  // Pair again, under another account.
  act("section('Settings')");
  act("click('Sign out')");
  ASSERT_TRUE(shows("return !!document.querySelector('main.gate form');", true)) << board_html();
  act("click('Create account')");
  act("type('Email', 'second@corvella.test'); type('Password', 'another long one')");
  act("document.querySelector('main.gate form').requestSubmit()");
  ASSERT_TRUE(shows("return text('.side-foot')?.startsWith('Signed in as') ?? false;", true)) << board_html();
  act("section('This computer')");
  ASSERT_TRUE(shows("return !!buttonIn(board(), 'Pair this computer');", true)) << board_html();
  act("click('Pair this computer', board())");
  ASSERT_TRUE(shows("return [...board().querySelectorAll('.pill')].some((p) => p.textContent === 'Connected');", true))
      << board_html() << "\nagent.log: " << read_file(agent_folder / "agent.log");
  std::string second_owner = account("second@corvella.test")["id"];
  std::string second_device;
  for (const auto& d : json(service.state()["devices"]))
    if (d["owner"] == second_owner) second_device = d["id"];
  ASSERT_FALSE(second_device.empty());
  EXPECT_EQ(service.joined(), std::vector<std::string>{second_device});
  EXPECT_EQ(agents_of(home).size(), 1u);

  // Delete the account: the service forgets it and the gate comes back.
  act("section('Settings')");
  act("click('Delete my account…')");
  ASSERT_TRUE(shows("return !!field('Type the word delete');", true)) << board_html();
  act("type('Type the word delete', 'delete'); click('Delete my account')");
  ASSERT_TRUE(shows("return !!document.querySelector('main.gate form');", true)) << board_html();
  EXPECT_TRUE(account("second@corvella.test").is_null());
  EXPECT_FALSE(account("walker@corvella.test").is_null());
}

}  // namespace
}  // namespace corvella_desktop::testing
