// Confirming an ordered volume deletion to the server.
#include <nlohmann/json.hpp>

#include "agent/jobrun/internal.h"

namespace corvella_agent::jobrun {
using namespace internal;

common::Status Runner::confirmDeleted(const common::ContextPtr& ctx, std::string_view volume_id,
                                      bool existed) {
  std::string base = Server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string body = nlohmann::json({{"existed", existed}}).dump();
  common::Error last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Request req;
    req.method = "POST";
    req.url = base + "/api/v1/device/volumes/" + path_escape(volume_id) + "/deleted";
    req.headers = {"Authorization: Bearer " + Token, "Content-Type: application/json"};
    req.body = body;
    Response res = perform(req, HTTP, ctx);
    if (res.bad_address) return std::unexpected(redact(common::Error(res.failure)));
    if (!res.reached) {
      last = redact(common::Error(res.failure));
    } else if (res.status == 200) {
      return {};
    } else if (res.status == 404) {
      return common::fail("the server does not expect this volume to be deleted by this machine");
    } else {
      last = common::Error("the server answered " + std::to_string(res.status));
    }
    if (attempt == 3) break;
    if (pause_between(Times, ctx, Times.retry_step * attempt)) break;
  }
  return std::unexpected(last);
}

}  // namespace corvella_agent::jobrun
