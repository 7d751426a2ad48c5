// The public drune commands as the dispatcher runs them.
#pragma once

#include <memory>

#include "desktop/src/lib/dispatcher.h"
#include "desktop/src/public/public.h"

namespace corvella_desktop::public_drunes {

// Plugs in `public_drunes` and `public_chat`, and, given the agent's status, `public_view` and
// `public_member`.
void register_public_bodies(lib::Dispatcher& dispatcher, std::shared_ptr<session::Session> session,
                            AgentStatus agent_status);

}  // namespace corvella_desktop::public_drunes
