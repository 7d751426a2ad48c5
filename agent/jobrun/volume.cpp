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
  return post(ctx, base + "/api/v1/device/volumes/" + path_escape(volume_id) + "/deleted", body,
              "the server does not expect this volume to be deleted by this machine");
}

}  // namespace corvella_agent::jobrun
