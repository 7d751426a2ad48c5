#include "desktop/src/public/bodies.h"

#include "desktop/src/api/service.h"

namespace corvella_desktop::public_drunes {
namespace {

using lib::Call;
using lib::JsonText;
using lib::Outcome;

template <class T>
Outcome answer(const Result<T>& result) {
  if (!result) return std::unexpected(JsonText::raw(api::write_command_error(result.error())));
  return JsonText::raw(records::write(*result));
}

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
