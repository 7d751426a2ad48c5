// How every service call is formed and judged, and the error record it fails with.
//
// A call: take the token (when it needs one), check the ids in its path, send it through the one
// client, judge the reply. No request is retried; retry_ms only travels to the page.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/api/client.h"
#include "desktop/src/records/error.h"
#include "desktop/src/records/record.h"

namespace corvella_desktop::api {

using records::CommandError;
using records::Json;

template <class T>
using Result = std::expected<T, CommandError>;

// One request under the API base.
struct Call {
  std::string method;
  std::string path;                   // begins with '/', ids already checked; may hold a query
  std::optional<Json> body;           // written compactly with sorted keys
  const std::string* bearer = nullptr;  // the sign-in token; none for the three open calls
  std::optional<std::chrono::milliseconds> limit;
};

// {code, 0, none}; unauthenticated carries 401.
CommandError error_from_code(std::string code);

// The error record of a reply whose status lies outside 200 to 299, made from its ErrorBody.
CommandError error_from_reply(const Reply& reply);

// The page form: {"code":...,"retry_ms":...,"status":...}.
std::string write_command_error(const CommandError& error);

// Sends the call. No reply gives network; a status outside 200 to 299 gives error_from_reply.
Result<Reply> send_call(Client& client, const std::string& api_base, const Call& call);

// A successful reply's body read whole as text (invalid UTF-8 replaced), blank read as null, then
// read as T; any failure is {bad_answer, 0, none}.
template <class T>
Result<T> read_success(const Reply& reply) {
  if (!reply.body_complete) return std::unexpected(error_from_code("bad_answer"));
  auto record = records::read_reply<T>(records::repair_utf8(reply.body));
  if (!record) return std::unexpected(error_from_code("bad_answer"));
  return std::move(*record);
}

// send_call, then read_success.
template <class T>
Result<T> fetch(Client& client, const std::string& api_base, const Call& call) {
  auto reply = send_call(client, api_base, call);
  if (!reply) return std::unexpected(reply.error());
  return read_success<T>(*reply);
}

// For calls whose success carries no record: the reply's one JSON value (null for a blank body).
Result<Json> send_api_request(Client& client, const std::string& api_base, const Call& call);

}  // namespace corvella_desktop::api
