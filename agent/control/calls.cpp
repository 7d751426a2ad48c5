#include "agent/control/calls.h"

#include <sstream>

#include <boost/asio/error.hpp>
#include <openssl/crypto.h>

namespace corvella_agent::control {
namespace asio = boost::asio;

namespace {

constexpr const char* kForeign = "this is for the desktop app on this computer";
constexpr const char* kNoKey = "the key in control.json is needed";
constexpr const char* kNoCall = "no such call";
constexpr const char* kNotSaved = "the change could not be saved on this computer";

// Equal length and equal bytes; the bytes are compared without an early exit.
bool same_secret(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

std::string_view sv(boost::beast::string_view v) { return {v.data(), v.size()}; }

Answer problem(http::status status, const std::string& message) {
  nlohmann::ordered_json j = {{"error", message}};
  return {status, j.dump() + "\n"};
}

std::string_view path_of(const Request& req) {
  std::string_view target = sv(req.target());
  return target.substr(0, target.find('?'));
}

bool is_change(const Request& req) {
  std::string_view path = path_of(req);
  return req.method() == http::verb::post && (path == "/v1/pause" || path == "/v1/resume");
}

}  // namespace

Calls::Calls(Server& server, std::string address, const std::string& token)
    : server_(server), address_(std::move(address)), expected_("Bearer " + token) {}

std::optional<Answer> Calls::refuse(const Request& req) const {
  size_t hosts = 0;
  bool host_ok = false;
  for (auto range = req.equal_range(http::field::host); range.first != range.second;
       ++range.first) {
    ++hosts;
    host_ok = sv(range.first->value()) == address_;
  }
  bool origin = false;
  for (auto range = req.equal_range(http::field::origin); range.first != range.second;
       ++range.first)
    if (!range.first->value().empty()) origin = true;
  if (hosts != 1 || !host_ok || origin) return problem(http::status::forbidden, kForeign);

  auto auth = req.find(http::field::authorization);
  std::string_view given = auth == req.end() ? std::string_view() : sv(auth->value());
  if (!same_secret(given, expected_)) return problem(http::status::unauthorized, kNoKey);

  if (!is_change(req) && !(req.method() == http::verb::get && path_of(req) == "/v1/status"))
    return problem(http::status::not_found, kNoCall);
  return std::nullopt;
}

Answer Calls::run(const Request& req) const {
  if (is_change(req)) {
    if (auto ok = server_.set(path_of(req) == "/v1/pause"); !ok) {
      if (server_.logf) server_.logf("could not remember the pause: " + ok.error().text);
      return problem(http::status::internal_server_error, kNotSaved);
    }
  }
  Status s;
  if (server_.status) s = server_.status();
  s.paused = server_.Paused();
  return {http::status::ok, to_json(s) + "\n"};
}

void prepare(RequestParser& parser, size_t header_bytes) {
  parser.header_limit(static_cast<std::uint32_t>(header_bytes));
}

std::optional<http::status> refusal_for(boost::system::error_code ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
      ec == asio::error::bad_descriptor || ec == asio::error::not_connected)
    return std::nullopt;
  return http::status::bad_request;
}

std::string render(http::status status, std::string_view body, unsigned version, bool keep_alive,
                   bool head) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  std::ostringstream out;
  if (head)
    out << res.base();
  else
    out << res;
  return out.str();
}

bool keeps(const RequestParser& parser, http::status answered) {
  return answered == http::status::ok && parser.get().keep_alive() && parser.is_done();
}

}  // namespace corvella_agent::control
