// How one call to the control API is read, checked, carried out and written, apart from the
// connection that brings it: the server uses these on its sockets, the fuzz entry on bytes in
// memory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "agent/control/control.h"

namespace corvella_agent::control {

namespace http = boost::beast::http;

using Request = http::request<http::empty_body>;
using RequestParser = http::request_parser<http::empty_body>;

struct Answer {
  http::status status = http::status::ok;
  std::string body;
};

// The checks and routes of the API for one start: the listening address and the token.
class Calls {
 public:
  Calls(Server& server, std::string address, const std::string& token);

  // Host, then token, then route: the refusal when the request fails one of them, none when it
  // names a call. Quick and without side effects, so it may run on the connections' thread.
  [[nodiscard]] std::optional<Answer> refuse(const Request& req) const;

  // Carries out a call that passed `refuse`. It may block (a pause waits for the model host) and
  // lets an exception of the callbacks through.
  [[nodiscard]] Answer run(const Request& req) const;

 private:
  Server& server_;
  std::string address_;
  std::string expected_;  // "Bearer " and the token
};

// A parser for one request's header, with the header's size limit.
void prepare(RequestParser& parser, size_t header_bytes);

// The answer owed for a failure to read a request's header: 431 for a header that is too large,
// 400 for one that is not HTTP; none when the connection merely ended or was cut.
[[nodiscard]] std::optional<http::status> refusal_for(boost::system::error_code ec);

// The answer's bytes with the headers every answer carries. The answer to HEAD has no body.
[[nodiscard]] std::string render(http::status status, std::string_view body, unsigned version,
                                 bool keep_alive, bool head);

// Whether the connection may carry another call after this answer: only after a call that was
// carried out, whose request asked for it and had no body to skip.
[[nodiscard]] bool keeps(const RequestParser& parser, http::status answered);

}  // namespace corvella_agent::control
