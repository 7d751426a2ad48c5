// The model commands as the dispatcher runs them.
#pragma once

#include <memory>

#include "desktop/src/lib/dispatcher.h"
#include "desktop/src/lib/state.h"
#include "desktop/src/models/models.h"

namespace corvella_desktop::models {

// Plugs in `ask`, `models` and `order_model`.
void register_model_bodies(lib::Dispatcher& dispatcher, std::shared_ptr<session::Session> session,
                           std::shared_ptr<Asking> asking, SavedDrune saved_drune, AgentStatus agent_status);

}  // namespace corvella_desktop::models
