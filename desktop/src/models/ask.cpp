#include "desktop/src/models/ask.h"

#include <random>

#include "desktop/src/api/stream.h"
#include "desktop/src/models/answer_stream.h"
#include "desktop/src/records/checks.h"

namespace corvella_desktop::models {
namespace {

using api::error_from_code;
using api::Stream;

// Which of the stop and the stream is looked at first at a wake-up: either may win when both are
// ready.
bool stop_first() {
  thread_local std::minstd_rand coin{std::random_device{}()};
  return (coin() & 1) != 0;
}

// The error record of a refused question, from its whole body.
Result<bool> refused(Stream& stream, long status, const Asking& asking, Asking::Ticket ticket) {
  api::Reply reply;
  reply.status = status;
  while (true) {
    if (asking.stopped(ticket)) return true;
    auto event = stream.next(stop_look);
    if (!event) continue;
    if (event->kind == Stream::Kind::data) {
      if (reply.body.size() + event->bytes.size() > answer_byte_limit) {
        reply.body_complete = false;
        break;
      }
      reply.body += event->bytes;
    } else {
      reply.body_complete = event->kind == Stream::Kind::end;
      break;
    }
  }
  return std::unexpected(api::error_from_reply(reply));
}

}  // namespace

Result<bool> stream_chat_completion(api::Client& client, const std::string& api_base, const std::string& token,
                                    api::Completion completion, const Asking& asking, const PieceSink& pieces,
                                    std::chrono::milliseconds limit) {
  if (!records::valid_id(completion.drune_id) || !records::valid_model_name(completion.model) ||
      completion.messages.empty())
    return std::unexpected(error_from_code("invalid"));

  auto request = api::completion_request(api_base, token, completion, limit);
  // From here on a stop ends this question; one made before it does not.
  const Asking::Ticket ticket = asking.ticket();
  auto stream = client.open_stream(request);
  if (!stream) return std::unexpected(error_from_code("network"));

  bool streaming = false;
  AnswerStream answer;
  while (true) {
    auto event = stream->next(stop_look);
    bool first = stop_first();
    if (first && asking.stopped(ticket)) return true;
    if (!event) {
      if (asking.stopped(ticket)) return true;
      continue;
    }
    switch (event->kind) {
      case Stream::Kind::head:
        if (event->status < 200 || event->status > 299) return refused(*stream, event->status, asking, ticket);
        streaming = true;
        break;
      case Stream::Kind::failed:
        return std::unexpected(error_from_code(streaming ? "broken_off" : "network"));
      case Stream::Kind::end:
        // The service ended the body without its end mark.
        return std::unexpected(error_from_code("broken_off"));
      case Stream::Kind::data: {
        auto events = answer.take(event->bytes);
        if (!events) return std::unexpected(error_from_code("broken_off"));
        for (auto& e : *events) {
          if (e.kind == AnswerEvent::Kind::end) return false;
          if (e.kind == AnswerEvent::Kind::failure) return std::unexpected(error_from_code("broken_off"));
          pieces(e.text);  // a piece the page could not take is simply lost
        }
        break;
      }
    }
    if (!first && asking.stopped(ticket)) return true;
  }
}

Result<std::string> ask(session::Session& session, const SavedDrune& saved_drune, const std::string& model,
                        std::vector<records::Message> messages, const std::optional<records::Guest>& guest,
                        const Asking& asking, const PieceSink& pieces, std::chrono::milliseconds limit) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  api::Completion completion;
  if (guest) {
    completion.path_word = "public_drunes";
    completion.drune_id = guest->drune_id;
    completion.accept_price = guest->accept_price;
  } else {
    auto drune = saved_drune();
    if (!drune) return std::unexpected(drune.error());
    completion.path_word = "drunes";
    completion.drune_id = drune->id;
  }
  completion.model = model;
  completion.messages = std::move(messages);
  auto end = stream_chat_completion(session.client(), session.api_base(), token->text(), std::move(completion),
                                    asking, pieces, limit);
  if (!end) return std::unexpected(end.error());
  return std::string(*end ? "stopped" : "done");
}

}  // namespace corvella_desktop::models
