// The error record that every desktop command answers the page with when it fails, and the body
// of a failed service reply that it is made from.
#pragma once

#include "desktop/src/records/record.h"

namespace corvella_desktop::records {

// code: a word of the program's (network, bad_answer, unauthenticated, ...) or the service's error
// word passed on; status: the HTTP status of a failed service reply, 401 with unauthenticated,
// else 0; retry_ms: passed on from the service. Written to the page as {code, retry_ms, status}.
struct CommandError {
  std::string code;
  uint16_t status = 0;
  std::optional<uint64_t> retry_ms;

  static constexpr std::string_view record_name = "CommandError";
  static constexpr auto fields() {
    return std::tuple{field("code", &CommandError::code),
                      field("retry_ms", &CommandError::retry_ms),
                      field("status", &CommandError::status)};
  }
  bool operator==(const CommandError&) const = default;
};

// An error the program makes itself: status 0 (401 for unauthenticated), no retry_ms.
CommandError command_error(std::string code);

// The body of a failed service reply: an object, or an array of exactly [error, retry_ms].
struct ErrorBody {
  std::optional<std::string> error;
  std::optional<uint64_t> retry_ms;

  static constexpr std::string_view record_name = "ErrorBody";
  static constexpr std::size_t shortest = 2;
  static constexpr auto fields() {
    return std::tuple{optional("error", &ErrorBody::error),
                      optional("retry_ms", &ErrorBody::retry_ms)};
  }
};

}  // namespace corvella_desktop::records
