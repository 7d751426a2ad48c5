// The pairing, uninstall and hardware-screen commands through the dispatcher: the page's argument
// record in, the written answer out, with the managed state taken at each call.
#include "desktop/src/pairing/bodies.h"

#include <future>

#include <gtest/gtest.h>

#include "desktop/src/pairing/test_fixture.h"
#include "desktop/src/rules/settings.h"
#include "desktop/src/specs/specs.h"

namespace corvella_desktop::pairing {
namespace {

using namespace testing;
using nlohmann::json;

class InlineQueue : public lib::GuiQueue {
 public:
  void post(std::function<void()> fn) override { fn(); }
};

struct Bodies : Fixture {
  lib::TaskPool pool;
  InlineQueue gui;
  lib::Dispatcher dispatcher{pool, gui};
  lib::ManagedState state;
  std::shared_ptr<session::Session> shared{std::shared_ptr<session::Session>{}, &session};

  Bodies() {
    register_pairing_bodies(dispatcher, state, shared, [this]() -> std::expected<lib::Autostart, std::string> {
      return lib::Autostart((home.config / "autostart").string(), "Corvella", "/opt/corvella/corvella-desktop");
    });
    specs::register_specs_bodies(dispatcher, state, shared);
  }
  void manage() {
    state.manage(agent);
    state.manage(std::make_shared<rules::SettingsFile>(rules::SettingsFile{home.settings}));
    state.manage(std::make_shared<Leaving>());
  }
  // "ok TEXT" or "error TEXT".
  std::string call(std::string_view name, const json& args) {
    std::promise<std::string> done;
    dispatcher.dispatch(name, args, nullptr, [&](lib::Outcome o) {
      done.set_value(o ? "ok " + o->text : "error " + o.error().text);
    });
    return done.get_future().get();
  }
};

TEST(PairingBodies, WaitForTheSupervisor) {
  Bodies b;
  b.standin_agent();
  const std::vector<std::pair<std::string, json>> calls = {
      {"pair", {{"name", "tower"}}},
      {"join_drune", {{"drune", {{"id", "d-a"}, {"name", "Alpha"}}}}},
      {"unpair", json::object()},
      {"uninstall", {{"choices", {{"delete_models", true}, {"remove_from_account", true}}}}},
      {"specs", json::object()},
      {"retest", json::object()},
      {"test_computer", json::object()},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(b.call(name, args), "error \"the agent supervisor is not ready\"");
  }
  EXPECT_TRUE(b.service.requests().empty());
}

TEST(PairingBodies, AnswerTheWrittenRecords) {
  Bodies b;
  b.home.enroll();
  b.answer_status();
  b.account.add_drune("d-a", "Alpha");
  b.make_agent(b.home.script("corvella-agent", R"(case "$1" in
  bench) printf '{\n  "tflops": 12.5,\n  "boxed": "no"\n}\n' ;;
  forget) rm -f "$XDG_CONFIG_HOME/corvella/agent.json" ;;
esac)"));
  b.manage();
  EXPECT_EQ(b.call("join_drune", {{"drune", {"d-a", "Alpha"}}}), "ok null");
  EXPECT_EQ(rules::load_settings(b.home.settings).drune->name, "Alpha");
  EXPECT_EQ(b.call("specs", json::object()), "ok null");
  EXPECT_EQ(b.call("test_computer", json::object()),
            "ok {\"result\":{\n  \"tflops\": 12.5,\n  \"boxed\": \"no\"\n},\"why\":null,\"detail\":null}");
  EXPECT_EQ(b.call("uninstall", {{"choices", {{"delete_models", false}, {"remove_from_account", false}}}}),
            R"(ok {"removed":["The sign-in kept on this computer","This computer's identity and the agent's settings",)"
            R"("The app's settings, logs and saved data"],"kept":[],"failed":[],"app":"left",)"
            R"("app_note":"The app was installed as a package. Remove it with your system's package tool."})");
  EXPECT_TRUE(b.state.get<Leaving>()->get());
  std::string refused = b.call("uninstall", {{"choices", {{"delete_models", nullptr}, {"remove_from_account", true}}}});
  EXPECT_TRUE(refused.starts_with("error \"invalid args `choices` for command `uninstall`")) << refused;
}

TEST(PairingBodies, TestComputerSortsTheAgentsReason) {
  Bodies b;
  b.make_agent(b.home.script("corvella-agent",
                             "echo 'corvella-agent: 2026/01/01 10:00:00 starting' >&2\n"
                             "echo 'corvella-agent: PyTorch sees no CUDA accelerator' >&2\nexit 1"));
  b.manage();
  EXPECT_EQ(b.call("test_computer", json::object()), R"(ok {"result":null,"why":"no_card","detail":null})");
}

}  // namespace
}  // namespace corvella_desktop::pairing
