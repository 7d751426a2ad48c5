// The models view of the remembered drune (its catalogue, this computer's hosting with each
// install's progress, the models its machines serve) and the orders that install a model on this
// computer or take it off. This computer is known only by the agent's status, asked at every call.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "desktop/src/api/drune_models.h"
#include "desktop/src/models/ask.h"
#include "desktop/src/records/computer.h"
#include "desktop/src/records/hosting.h"
#include "desktop/src/session/session.h"

namespace corvella_desktop::models {

// The agent's status, asked afresh; none when it cannot be had.
using AgentStatus = std::function<std::optional<records::Status>()>;

// Reads the hosting reply, then the served models, of the drune and picks this computer's machine
// (none without a device id). bad_answer, nothing sent, for a drune id that fails its check.
Result<records::HostingSummary> fetch_hosting(api::Client& client, const std::string& api_base,
                                              const std::string& token, const std::string& drune_id,
                                              const std::optional<std::string>& device_id);

// The page command `models`: a missing agent status only leaves `this` empty.
Result<records::HostingSummary> models(session::Session& session, const SavedDrune& saved_drune,
                                       const AgentStatus& agent_status);

// The page command `order_model`: installs (or removes) `model` on this computer, then answers the
// view read again. agent_silent, nothing sent, without the agent's status.
Result<records::HostingSummary> order_model(session::Session& session, const SavedDrune& saved_drune,
                                            const AgentStatus& agent_status, const std::string& model, bool install,
                                            std::chrono::milliseconds limit = api::order_limit);

}  // namespace corvella_desktop::models
