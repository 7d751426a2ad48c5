#include "desktop/src/account/account.h"

#include "desktop/src/agent/subcommands.h"
#include "desktop/src/api/base_url.h"
#include "desktop/src/api/service.h"
#include "desktop/src/chat/chat.h"
#include "desktop/src/config/config.h"
#include "desktop/src/lib/answer.h"
#include "desktop/src/lib/commands.h"
#include "desktop/src/rules/settings.h"
#include "desktop/src/session/account.h"
#include "desktop/src/session/deletion.h"
#include "desktop/src/session/keyring.h"
#include "desktop/src/wallet/wallet.h"

namespace corvella_desktop::account {
namespace {

using lib::Call;
using lib::JsonText;
using lib::Outcome;
using lib::answer;
using session::Session;

}  // namespace

std::expected<std::shared_ptr<Session>, std::string> make_session() {
  auto client = api::build_service_client();
  if (!client) return std::unexpected(std::string("http client"));
  return std::make_shared<Session>(api::api_base_of(api::service_base_url()), *client,
                                   std::make_shared<session::KeyringStore>(std::string(config::identifier)));
}

void register_account_bodies(lib::Dispatcher& d, std::shared_ptr<Session> s) {
  d.register_body("session_view", [s](Call&) { return answer(session::session_view(*s)); });
  d.register_body("sign_in", [s](Call& call) {
    return answer(session::sign_in(*s, call.text("email"), call.text("password")));
  });
  d.register_body("sign_out", [s](Call&) { return answer(session::sign_out(*s)); });
  d.register_body("sign_up", [s](Call& call) {
    return answer(session::sign_up(*s, call.text("email"), call.text("password"), call.text("displayName")));
  });
  d.register_body("request_reset", [s](Call& call) { return answer(session::request_reset(*s, call.text("email"))); });
  d.register_body("chat_status", [s](Call&) { return answer(chat::chat_status(*s)); });
  d.register_body("chat_ask", [s](Call& call) -> Outcome {
    auto messages = records::read_parsed<std::vector<records::Message>>(call.value("messages"));
    if (!messages)
      return std::unexpected(JsonText(nlohmann::json(lib::invalid_args_text("messages", call.command(), messages.error().reason))));
    return answer(chat::chat_ask(*s, *messages));
  });
  d.register_body("deletion_view", [s](Call&) { return answer(session::deletion_view(*s)); });
  d.register_body("identity_view", [s](Call&) { return answer(session::identity_view(*s)); });
  d.register_body("identity_cancel", [s](Call& call) { return answer(session::identity_cancel(*s, call.text("checkId"))); });
  d.register_body("wallet_view", [s](Call&) { return answer(wallet::wallet_view(*s)); });
  d.register_body("wallet_convert", [s](Call& call) {
    return answer(wallet::wallet_convert(*s, call.number("amount"), call.text("key")));
  });
}

void register_delete_account_body(lib::Dispatcher& d, std::shared_ptr<Session> s, lib::ManagedState& state) {
  d.register_body("delete_account", [s, &state](Call& call) -> Outcome {
    auto agent = state.get<agent::Agent>();
    auto settings = state.get<rules::SettingsFile>();
    if (!agent || !settings) return std::unexpected(JsonText(nlohmann::json("the agent supervisor is not ready")));
    session::DeletionCleanup cleanup{
        [agent] { (void)agent::forget_agent(*agent); },
        [settings] { (void)rules::forget_saved_drune(settings->path); }};
    return answer(session::delete_account(*s, call.text("confirm"), cleanup));
  });
}

}  // namespace corvella_desktop::account
