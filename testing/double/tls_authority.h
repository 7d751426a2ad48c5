// A throw-away certificate authority for tests: an EC key and self-signed CA certificate, and a
// server certificate it signs for the given names (DNS names, or IP addresses such as 127.0.0.1).
#pragma once

#include <string>
#include <vector>

namespace corvella_testing {

struct TlsAuthority {
  std::string ca_cert_pem;
  std::string leaf_cert_pem;
  std::string leaf_key_pem;

  static TlsAuthority make(const std::vector<std::string>& names);
};

}  // namespace corvella_testing
