#include "desktop/src/fleet/bodies.h"

#include "desktop/src/agent/control.h"
#include "desktop/src/api/service.h"
#include "desktop/src/fleet/fleet.h"
#include "desktop/src/lib/answer.h"
#include "desktop/src/rules/settings.h"

namespace corvella_desktop::fleet {
namespace {

using lib::Call;
using lib::JsonText;
using lib::Outcome;
using lib::answer;

// Only before the setup step has made the state, when the page cannot call yet.
Outcome unavailable(std::string_view command) {
  return std::unexpected(JsonText(nlohmann::json(lib::not_available_text(command))));
}

}  // namespace

std::optional<std::string> this_device_id(const agent::Agent& agent) {
  if (!agent::is_enrolled(agent.folder)) return std::nullopt;
  auto status = agent::agent_control_call(agent, "GET", agent::status_path);
  if (!status) return std::nullopt;
  return std::move(status->device_id);
}

void register_fleet_bodies(lib::Dispatcher& d, const lib::ManagedState& state) {
  // Each body: the Session (else a plain refusal), this computer as the Agent reports it, and the
  // settings path where the command keeps the remembered drune.
  struct Held {
    std::shared_ptr<session::Session> session;
    ThisDevice here;
    std::filesystem::path settings;
  };
  auto held = [&state]() -> std::optional<Held> {
    auto session = state.get<session::Session>();
    auto settings = state.get<rules::SettingsFile>();
    if (!session || !settings) return std::nullopt;
    auto agent = state.get<agent::Agent>();
    ThisDevice here = [agent]() -> std::optional<std::string> {
      if (!agent) return std::nullopt;
      return this_device_id(*agent);
    };
    return Held{std::move(session), std::move(here), settings->path};
  };
  auto body = [held](auto run) {
    return [held, run](Call& call) -> Outcome {
      auto h = held();
      if (!h) return unavailable(call.command());
      return run(*h, call);
    };
  };

  d.register_body("drunes_view", body([](Held& h, Call&) { return answer(drunes_view(*h.session, h.here)); }));
  d.register_body("drune_create", body([](Held& h, Call& call) {
                    return answer(drune_create(*h.session, h.here, call.text("name")));
                  }));
  d.register_body("drune_rename", body([](Held& h, Call& call) {
                    return answer(drune_rename(*h.session, h.here, h.settings, call.text("druneId"), call.text("name")));
                  }));
  d.register_body("drune_delete", body([](Held& h, Call& call) {
                    return answer(drune_delete(*h.session, h.here, h.settings, call.text("druneId")));
                  }));
  d.register_body("drune_member", body([](Held& h, Call& call) {
                    return answer(drune_member(*h.session, h.here, h.settings, call.text("druneId"),
                                               call.text("deviceId"), call.boolean("add")));
                  }));
  d.register_body("devices_view", body([](Held& h, Call&) { return answer(devices_view(*h.session, h.here)); }));
  d.register_body("device_rename", body([](Held& h, Call& call) {
                    return answer(device_rename(*h.session, h.here, call.text("deviceId"), call.text("name")));
                  }));
  d.register_body("device_remove", body([](Held& h, Call& call) {
                    return answer(device_remove(*h.session, h.here, call.text("deviceId")));
                  }));
  d.register_body("enrollment_codes", body([](Held& h, Call& call) {
                    return answer(enrollment_codes(*h.session, static_cast<uint8_t>(call.number("count"))));
                  }));
}

}  // namespace corvella_desktop::fleet
