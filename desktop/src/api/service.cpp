#include "desktop/src/api/service.h"

namespace corvella_desktop::api {

CommandError error_from_code(std::string code) { return records::command_error(std::move(code)); }

CommandError error_from_reply(const Reply& reply) {
  auto status = static_cast<uint16_t>(reply.status);
  if (!reply.body_complete) return CommandError{"bad_answer", status, std::nullopt};
  // The body is read as bytes: no blank-means-null here, and no repair of bad UTF-8.
  auto body = records::read<records::ErrorBody>(reply.body);
  if (!body) return CommandError{"bad_answer", status, std::nullopt};
  return CommandError{body->error.value_or("bad_answer"), status, body->retry_ms};
}

std::string write_command_error(const CommandError& error) { return records::write(error); }

Result<Reply> send_call(Client& client, const std::string& api_base, const Call& call) {
  HttpRequest request;
  request.method = call.method;
  request.url = api_base + call.path;
  if (call.body) request.body = records::write_body(*call.body);
  request.bearer = call.bearer;
  request.limit = call.limit;
  auto reply = client.send(request);
  if (!reply) return std::unexpected(error_from_code("network"));
  if (reply->status < 200 || reply->status > 299) return std::unexpected(error_from_reply(*reply));
  return std::move(*reply);
}

Result<Json> send_api_request(Client& client, const std::string& api_base, const Call& call) {
  auto reply = send_call(client, api_base, call);
  if (!reply) return std::unexpected(reply.error());
  return read_success<Json>(*reply);
}

}  // namespace corvella_desktop::api
