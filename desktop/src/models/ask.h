// Asking a model of the remembered drune, or of a public drune as a guest, with the answer streamed
// back piece by piece.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/api/drune_models.h"
#include "desktop/src/lib/state.h"
#include "desktop/src/records/chat.h"
#include "desktop/src/records/drune.h"
#include "desktop/src/session/session.h"

namespace corvella_desktop::models {

using session::Result;

// The remembered drune, read afresh; no_drune when there is none.
using SavedDrune = std::function<Result<records::Drune>()>;
// Hands one text piece to the page; false when it could not (which changes nothing).
using PieceSink = std::function<bool(const std::string&)>;

// How often a running question looks whether it was stopped while nothing arrives.
inline constexpr std::chrono::milliseconds stop_look{50};

// Sends the question and reads its streamed answer, handing every piece to `pieces` in order.
// Gives true when the question was stopped through `asking`, false when the service ended the answer;
// invalid (nothing sent) for a drune id or model name that fails its check or no messages; network
// before the reply's head; the service's error record for a refused question; broken_off for a
// stream that breaks, ends without its end mark, carries an error event or passes its byte limits.
Result<bool> stream_chat_completion(api::Client& client, const std::string& api_base, const std::string& token,
                                    api::Completion completion, const Asking& asking, const PieceSink& pieces,
                                    std::chrono::milliseconds limit = api::completion_limit);

// The page command: "done" or "stopped". Without a guest the remembered drune is asked.
Result<std::string> ask(session::Session& session, const SavedDrune& saved_drune, const std::string& model,
                        std::vector<records::Message> messages, const std::optional<records::Guest>& guest,
                        const Asking& asking, const PieceSink& pieces,
                        std::chrono::milliseconds limit = api::completion_limit);

}  // namespace corvella_desktop::models
