// Public drunes: the directory search, a drune's chat terms, and lending this computer to a public
// drune or taking it back, with what the computer runs now. Nothing is kept between calls; the
// memberships live at the service.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/records/activity.h"
#include "desktop/src/records/computer.h"
#include "desktop/src/records/public_drune.h"
#include "desktop/src/session/session.h"

namespace corvella_desktop::public_drunes {

using session::Result;

// The agent's status, asked afresh; none when it cannot be had.
using AgentStatus = std::function<std::optional<records::Status>()>;

// Characters of the search text that are sent at most.
inline constexpr std::size_t search_chars = 80;

// `q` without Unicode white space at either end, cut to its first 80 characters (not trimmed again).
std::string search_text(std::string_view q);

// The page command `public_drunes`: the drunes whose names match, in the service's order.
Result<std::vector<records::PublicDrune>> public_drunes(session::Session& session, std::string_view q);

// The page command `public_chat`: the models and the allowance of one public drune.
Result<records::PublicChat> public_chat(session::Session& session, const std::string& drune_id);

// The page command `public_view`: this computer's membership and activity.
Result<records::PublicSummary> public_view(session::Session& session, const AgentStatus& agent_status);

// The page command `public_member`: lends this computer to the drune (attach) or takes it back, and
// answers this computer's membership as the service lists it afterwards.
Result<std::optional<records::Membership>> public_member(session::Session& session, const AgentStatus& agent_status,
                                                         const std::string& drune_id, bool attach);

}  // namespace corvella_desktop::public_drunes
