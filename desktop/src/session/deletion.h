// The account's end and its identity check: whether the account can be deleted and what it would
// give up, the deletion itself with the clean-up of this computer, and the identity check's state
// and its withdrawal. Every command applies the token rule before it sends anything.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "desktop/src/records/account.h"
#include "desktop/src/session/session.h"

namespace corvella_desktop::session {

// GET /me/deletion, answered as read.
Result<records::Deletion> deletion_view(Session& session);

// What deleting the account clears on this computer after the sign-in is gone: the agent's
// enrollment (the agent stopped, then told to forget) and the remembered drune. Each runs once,
// whatever the other gave; their outcomes are not looked at.
struct DeletionCleanup {
  std::function<void()> forget_agent;
  std::function<void()> clear_drune;
};

// Deletes the account once `confirm` is exactly "delete": DELETE /me, then the keyring entry, the
// cached account and the cleanup. Answers the signed-out session view. Nothing local is touched
// unless the service accepted the deletion and the keyring entry could be removed.
Result<SessionSummary> delete_account(Session& session, std::string_view confirm,
                                      const DeletionCleanup& cleanup);

// GET /me/identity with `token` as bearer.
Result<records::Identity> fetch_identity(Session& session, const Token& token);

// The identity check's state.
Result<records::Identity> identity_view(Session& session);

// Withdraws the check `check_id` (non-empty, ASCII letters, digits and '-', else invalid) and
// answers the state that follows.
Result<records::Identity> identity_cancel(Session& session, std::string_view check_id);

}  // namespace corvella_desktop::session
