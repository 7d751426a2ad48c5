// The account commands as the dispatcher runs them: the Session that start-up makes, and the bodies
// of the sign-in, free chat and wallet commands, each reading its checked arguments, calling its
// command and answering the written record or the CommandError.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "desktop/src/lib/dispatcher.h"
#include "desktop/src/lib/state.h"
#include "desktop/src/session/session.h"

namespace corvella_desktop::account {

// The one Session of the run: the base URL from CORVELLA_SERVER or the built-in address, the one
// service client and the keyring store. Fails with "http client" when the client cannot be built.
std::expected<std::shared_ptr<session::Session>, std::string> make_session();

// Plugs in session_view, sign_in, sign_out, sign_up, request_reset, deletion_view, identity_view,
// identity_cancel, chat_status, chat_ask, wallet_view and wallet_convert.
void register_account_bodies(lib::Dispatcher& dispatcher, std::shared_ptr<session::Session> session);

// Plugs in delete_account, which after the deletion also makes the managed Agent forget this
// computer and clears the remembered drune of the managed SettingsFile.
void register_delete_account_body(lib::Dispatcher& dispatcher, std::shared_ptr<session::Session> session,
                                  lib::ManagedState& state);

}  // namespace corvella_desktop::account
