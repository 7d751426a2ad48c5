#include "desktop/src/models/bodies.h"

#include "desktop/src/lib/answer.h"
#include "desktop/src/lib/commands.h"

namespace corvella_desktop::models {
namespace {

using lib::Call;
using lib::JsonText;
using lib::Outcome;
using lib::answer;

Outcome refuse(const Call& call, std::string_view argument, const records::Unreadable& why) {
  return std::unexpected(JsonText(nlohmann::json(lib::invalid_args_text(argument, call.command(), why.reason))));
}

}  // namespace

void register_model_bodies(lib::Dispatcher& d, std::shared_ptr<session::Session> s, std::shared_ptr<Asking> asking,
                           SavedDrune saved_drune, AgentStatus agent_status) {
  d.register_body("ask", [s, asking, saved_drune](Call& call) -> Outcome {
    auto messages = records::read_parsed<std::vector<records::Message>>(call.value("messages"));
    if (!messages) return refuse(call, "messages", messages.error());
    auto guest = records::read_argument<std::optional<records::Guest>>(call.args(), "guest");
    if (!guest) return refuse(call, "guest", guest.error());
    auto& channel = call.channel("pieces");
    PieceSink pieces = [&channel](const std::string& piece) { return channel.send(nlohmann::json(piece)); };
    return answer(ask(*s, saved_drune, call.text("model"), std::move(*messages), *guest, *asking, pieces));
  });
  d.register_body("models", [s, saved_drune, agent_status](Call&) {
    return answer(models(*s, saved_drune, agent_status));
  });
  d.register_body("order_model", [s, saved_drune, agent_status](Call& call) {
    return answer(order_model(*s, saved_drune, agent_status, call.text("model"), call.boolean("install")));
  });
}

}  // namespace corvella_desktop::models
