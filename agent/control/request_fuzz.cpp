// Fuzz entry of the control API's request handling: any bytes as what a client sends on one
// connection, read and answered in memory the way the server does it (the header's size limit,
// refusals before the checks, host, token, route, the calls themselves, keeping the connection for
// the next request). Every answer must read back as an HTTP answer with the headers every answer
// carries. The server keeps its pause marker in a scratch folder; its address and token are
// fixed so that samples reach every call:
//   Host: 127.0.0.1:7000
//   Authorization: Bearer 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include <boost/asio/buffer.hpp>

#include "agent/control/calls.h"

namespace {

using namespace corvella_agent::control;
namespace asio = boost::asio;

constexpr const char* kAddress = "127.0.0.1:7000";
constexpr const char* kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string scratch_folder() {
  char name[] = "/tmp/corvella-control-fuzz-XXXXXX";
  if (!::mkdtemp(name)) std::abort();
  return name;
}

struct Fixture {
  std::string dir = scratch_folder();
  Server server{dir};
  Calls calls{server, kAddress, kToken};
  Fixture() {
    server.status = [] {
      Status s;
      s.version = "0.7.0";
      s.device_id = "dev-1";
      s.models = nlohmann::ordered_json::object();
      return s;
    };
    server.Open();
  }
  ~Fixture() {
    ::unlink(server.mark().c_str());
    ::rmdir(dir.c_str());
  }
};

// The answer must read as one whole HTTP answer carrying the two headers.
void check(const std::string& answer, bool head) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.skip(head);
  boost::system::error_code ec;
  parser.put(asio::buffer(answer), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  const auto& res = parser.get();
  if (ec || !parser.is_done() || res[http::field::content_type] != "application/json" ||
      res[http::field::cache_control] != "no-store")
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const size_t header_bytes = Server::Limits{}.header_bytes;
  while (true) {
    RequestParser parser;
    prepare(parser, header_bytes);
    boost::system::error_code ec;
    size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    // Short of a whole header the server waits for more, then answers 408 or sees the end.
    if (ec == http::error::need_more) {
      if (!rest.empty()) check(render(http::status::request_timeout, "", 11, false, false), false);
      return 0;
    }
    if (ec) {
      if (auto status = refusal_for(ec)) check(render(*status, "", 11, false, false), false);
      return 0;
    }
    rest.remove_prefix(used);
    const Request& req = parser.get();
    Answer a;
    if (auto refused = fixture.calls.refuse(req))
      a = *refused;
    else
      a = fixture.calls.run(req);
    bool head = req.method() == http::verb::head;
    check(render(a.status, a.body, req.version(), keeps(parser, a.status), head), head);
    if (!keeps(parser, a.status)) return 0;
  }
}
