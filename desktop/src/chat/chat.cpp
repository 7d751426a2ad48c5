#include "desktop/src/chat/chat.h"

#include "desktop/src/api/service.h"
#include "desktop/src/records/cursor.h"

namespace corvella_desktop::chat {

using records::command_error;

Result<records::ChatStatus> chat_status(session::Session& session) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  return api::fetch<records::ChatStatus>(session.client(), session.api_base(),
                                         api::Call{"GET", "/chat", std::nullopt, &token->text(), std::nullopt});
}

std::optional<records::CommandError> check_messages(const std::vector<records::Message>& messages) {
  if (messages.empty()) return command_error("invalid");
  for (const auto& m : messages)
    if (m.role != "user" && m.role != "assistant") return command_error("invalid");
  const auto& last = messages.back();
  if (last.role != "user" || records::trim_space(last.content).empty()) return command_error("invalid");
  if (messages.size() > 60) return command_error("chat_too_long");
  size_t chars = 0;
  for (const auto& m : messages) chars += records::count_chars(m.content);
  if (chars > 32000) return command_error("chat_too_long");
  return std::nullopt;
}

Result<records::ChatAnswer> chat_ask(session::Session& session,
                                     const std::vector<records::Message>& messages,
                                     std::chrono::milliseconds limit) {
  if (auto refused = check_messages(messages)) return std::unexpected(*refused);
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  records::Json body = {{"messages", records::to_json(messages)}};
  return api::fetch<records::ChatAnswer>(session.client(), session.api_base(),
                                         api::Call{"POST", "/chat/messages", std::move(body), &token->text(), limit});
}

}  // namespace corvella_desktop::chat
