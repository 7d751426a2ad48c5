#include "desktop/src/public/bodies.h"

#include "desktop/src/api/service.h"
#include "desktop/src/lib/answer.h"

namespace corvella_desktop::public_drunes {
namespace {

using lib::Call;
using lib::JsonText;
using lib::Outcome;
using lib::answer;

}  // namespace

void register_public_bodies(lib::Dispatcher& d, std::shared_ptr<session::Session> s, AgentStatus agent_status) {
  d.register_body("public_drunes", [s](Call& call) { return answer(public_drunes(*s, call.text("q"))); });
  d.register_body("public_chat", [s](Call& call) { return answer(public_chat(*s, call.text("druneId"))); });
  if (!agent_status) return;
  d.register_body("public_view", [s, agent_status](Call&) { return answer(public_view(*s, agent_status)); });
  d.register_body("public_member", [s, agent_status](Call& call) {
    return answer(public_member(*s, agent_status, call.text("druneId"), call.boolean("attach")));
  });
}

}  // namespace corvella_desktop::public_drunes
