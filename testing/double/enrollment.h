// The service's enrollment endpoint on the double: POST /api/v1/enrollment_codes/redeem with
// {"code", "name", "platform", "hardware_id"?}. A known, unused code answers 200 with the device,
// a device token and the signing key; any other code 404 {"error":"not_found"}. Each code works
// once. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "testing/double/double.h"

namespace corvella_testing {

class EnrollmentDouble {
 public:
  struct Device {
    std::string id;
    std::string token;         // what the service issues, e.g. "cvd_..."
    std::string manifest_key;  // may be empty
  };

  // Registers the route on `service`. The codes live as long as the route does, so the service's
  // connection threads may still read them after this object is gone.
  explicit EnrollmentDouble(ServiceDouble& service);

  // A code that enrolls one machine as `device`; the machine's name comes from the request.
  void issue(const std::string& code, Device device);
  bool used(const std::string& code) const;

 private:
  struct Codes {
    mutable std::mutex mu;
    std::map<std::string, Device> codes;
    std::map<std::string, bool> used;
    HttpResponse redeem(const HttpRequest& request);
  };
  std::shared_ptr<Codes> codes_ = std::make_shared<Codes>();
};

}  // namespace corvella_testing
