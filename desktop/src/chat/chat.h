// The free chat: its state for this account, and one question with the whole conversation.
#pragma once

#include <chrono>
#include <vector>

#include "desktop/src/records/chat.h"
#include "desktop/src/session/session.h"

namespace corvella_desktop::chat {

using session::Result;

// The whole exchange of one question may take this long (the connect limit stays).
inline constexpr std::chrono::seconds ask_limit{330};

// GET /chat, answered as read.
Result<records::ChatStatus> chat_status(session::Session& session);

// The checks before a question is sent: invalid (empty list, a role other than "user" or
// "assistant", a last message that is not a non-blank "user" message) or chat_too_long (more than
// 60 messages, more than 32000 characters of content).
std::optional<records::CommandError> check_messages(const std::vector<records::Message>& messages);

// POST /chat/messages with the whole conversation; `limit` replaces ask_limit in tests.
Result<records::ChatAnswer> chat_ask(session::Session& session,
                                     const std::vector<records::Message>& messages,
                                     std::chrono::milliseconds limit = ask_limit);

}  // namespace corvella_desktop::chat
