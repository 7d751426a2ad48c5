#include "agent/access/runner.h"
#include "agent/access/socket.h"

namespace corvella_agent::access {

common::Status Runner::notebook(const common::ContextPtr&, Socket& socket, const guard::Order&) {
  return std::unexpected(socket.fail(common::Error("the notebook server could not be started")));
}

}  // namespace corvella_agent::access
