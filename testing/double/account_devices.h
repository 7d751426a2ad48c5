// The account side of the service that pairing, unpairing and the hardware screen talk to: the
// user's drunes, the devices of the account, one-time enrollment codes, the fleet list and the
// retest request. Every route wants "Authorization: Bearer <token>" with the token given at start
// (else 401 {"error":"unauthenticated"}). Codes it issues are redeemable once through an
// EnrollmentDouble on the same service, each enrolling the next device id of `next_device`.
//
//   GET    /api/v1/drunes                         {"drunes":[{id,name}...]}
//   POST   /api/v1/drunes {name}                  {"drune":{id,name}}          ids "drune-1", ...
//   PUT    /api/v1/drunes/{id}/devices/{device}   204; 404 for an unknown drune
//   DELETE /api/v1/devices/{id}                   204; 404 for an unknown device
//   POST   /api/v1/enrollment_codes {names:[n]}   {"codes":[{"code","expires_at"}...]}
//   GET    /api/v1/fleet                          {"devices":[...]} as set by the test
//   POST   /api/v1/devices/{id}/retest            {"device":{"approval":"pending"}}
//
// Tests replace any route with ServiceDouble::route to misbehave. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/double/double.h"
#include "testing/double/enrollment.h"

namespace corvella_testing {

class AccountDevicesDouble {
 public:
  struct Drune {
    std::string id;
    std::string name;
    std::set<std::string> devices;
  };

  // Registers the routes on `service`; `this` must outlive it.
  AccountDevicesDouble(ServiceDouble& service, std::string token);

  // A drune of the account, as if made before.
  void add_drune(std::string id, std::string name);
  // A device of the account, as if enrolled before.
  void add_device(std::string id);
  // The device id that the next issued code enrolls.
  void next_device(std::string id);
  // The raw JSON text of the fleet list's "devices" value.
  void fleet(std::string devices_json);

  std::vector<Drune> drunes() const;
  std::set<std::string> devices() const;
  // The names asked for by each POST /enrollment_codes, in order.
  std::vector<std::vector<std::string>> code_requests() const;
  std::vector<std::string> issued_codes() const;
  std::vector<std::string> retests() const;
  EnrollmentDouble& enrollment() { return enrollment_; }

 private:
  bool authorised(const HttpRequest& request) const;

  ServiceDouble& service_;
  const std::string token_;
  EnrollmentDouble enrollment_;
  mutable std::mutex mu_;
  std::vector<Drune> drunes_;
  std::set<std::string> devices_;
  std::string next_device_ = "dev-1";
  std::string fleet_ = "[]";
  std::vector<std::vector<std::string>> code_requests_;
  std::vector<std::string> issued_;
  std::vector<std::string> retests_;
  int made_ = 0;
};

}  // namespace corvella_testing
