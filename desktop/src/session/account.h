// The sign-in commands: the session view, sign-in, sign-out, sign-up and the password reset. Each
// answers the session view (request_reset: null) or a CommandError.
#pragma once

#include <variant>
#include <string>

#include "desktop/src/api/client.h"
#include "desktop/src/session/session.h"

namespace corvella_desktop::session {

// Asks the service who the stored token belongs to. A refused token (401) ends the session
// quietly; a service out of reach gives the offline view.
Result<SessionSummary> session_view(Session& session);

// Exchanges the e-mail (trimmed) and the password (as given) for a token, with this computer's
// machine name as the sign-in's label.
Result<SessionSummary> sign_in(Session& session, std::string_view email, const std::string& password);

// Ends the sign-in on this computer whatever the service answers; sign_out and uninstall use it.
Result<SessionSummary> end_session(Session& session);
inline Result<SessionSummary> sign_out(Session& session) { return end_session(session); }

// Reads a successful sign-in or sign-up reply from its bytes (nothing repaired): {account,
// session_token} or [account, token]; anything else is {bad_answer, 0, none}.
Result<records::SessionReply> read_session_reply(const api::Reply& reply);

// The e-mail rule: trimmed, at least one '@', at most 254 bytes; else bad_email.
Result<std::string> check_email(std::string_view email);

// Creates an account and signs in with it.
Result<SessionSummary> sign_up(Session& session, std::string_view email, const std::string& password,
                               std::string_view display_name);

// Asks the service to send a password-reset message; answers null.
Result<std::monostate> request_reset(Session& session, std::string_view email);

}  // namespace corvella_desktop::session
