// Redeeming a one-time enrollment code: one POST to the service, whose answer becomes this
// machine's identity. Plain http is allowed only to a loopback host; every refusal is one fixed
// sentence for the user.
#pragma once

#include <chrono>
#include <string>

#include "agent/common/context.h"
#include "agent/common/error.h"
#include "agent/enroll/identity.h"

namespace corvella_agent::enroll {

// Every device token the service issues begins with this.
inline constexpr std::string_view kDeviceTokenPrefix = "cvd_";
// The path of the redeem request under the server's address.
inline constexpr std::string_view kRedeemPath = "/api/v1/enrollment_codes/redeem";
// How long one enrollment may take.
inline constexpr std::chrono::seconds kRedeemTimeout{30};

struct RedeemOptions {
  std::chrono::milliseconds timeout = kRedeemTimeout;  // the request's own time limit
  std::string ca_file;                                 // extra trust anchors; empty: the system's
};

// Sends the code, the name and the machine identifier (empty: none) to `server` and gives the
// identity from a good answer. `ctx` carries the whole exchange's deadline.
[[nodiscard]] common::Result<Identity> redeem(const common::ContextPtr& ctx, const std::string& server,
                                              const std::string& code, const std::string& name,
                                              const std::string& machine_id,
                                              const RedeemOptions& options = {});

// The server address as the request goes to it: trailing "/" cut, scheme in lower case. Gives the
// refusal sentence for an address that is not http(s), or plain http to a host off this machine.
[[nodiscard]] common::Result<std::string> server_address(const std::string& server);

}  // namespace corvella_agent::enroll
