#include "agent/secret/secret.h"

namespace corvella_agent::secret {

common::Result<Kept> keep(const std::string&, const std::string&) { return Kept{}; }

common::Result<std::string> fetch(const std::string&, const std::string&, const std::string&) {
  return common::fail(kOtherSystem);
}

void forget(const std::string&, const std::string&) {}

}  // namespace corvella_agent::secret
