// The hook through which a device token could be kept in an operating-system secret store. This
// system has no such store: `keep` keeps nothing, so the token stays in the identity file itself
// (mode 0600), and an identity that names a kept token cannot be read here.
#pragma once

#include <string>

#include "agent/common/error.h"

namespace corvella_agent::secret {

struct Kept {
  std::string reference;  // the store's name for the kept token; empty when nothing was kept
  std::string sealed;     // what the store needs to give the token back
};

[[nodiscard]] common::Result<Kept> keep(const std::string& device_id, const std::string& token);

[[nodiscard]] common::Result<std::string> fetch(const std::string& reference,
                                                const std::string& device_id,
                                                const std::string& sealed);

void forget(const std::string& reference, const std::string& device_id);

inline constexpr const char* kOtherSystem =
    "this identity was saved on another kind of system; enroll again";

}  // namespace corvella_agent::secret
