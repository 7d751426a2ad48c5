// The account's drunes and devices as the service keeps them, served under /api/v1 on a
// ServiceDouble: the drune list and details, drune creation, renaming and deletion, drune
// membership, the device list with renaming and removal, and one-time enrollment codes.
//
// Written from the service's REST description: every request needs "Bearer " and the account's
// token (else 401 {"error":"unauthenticated"}); an unknown drune or device is 404 {"error":"not_found"}.
// Any route can be made to misbehave with `answer_with`.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/double/double.h"

namespace corvella_testing {

class FleetDouble {
 public:
  struct Drune {
    std::string id;
    std::string name;
    std::optional<bool> is_public;
    std::vector<std::string> devices;  // device ids, in the order they were put in
  };
  struct Device {
    std::string id;
    std::string name;
    std::string kind = "computer";
    bool online = false;
  };

  FleetDouble(ServiceDouble& service, std::string token);

  void add_drune(const std::string& id, const std::string& name, std::vector<std::string> devices = {});
  void add_device(const std::string& id, const std::string& name);

  std::vector<Drune> drunes() const;
  std::vector<Device> devices() const;
  std::optional<Drune> drune(const std::string& id) const;

  // Answers `method` on the exact path (under /api/v1, e.g. "/drunes/d1") with `reply` from now on,
  // in place of the account's state; nothing changes on such a request.
  void answer_with(const std::string& method, const std::string& path, HttpResponse reply);
  void stop_answering_with(const std::string& method, const std::string& path);

  // The number of codes asked for by each POST /enrollment_codes, in order.
  std::vector<int> code_counts() const;

 private:
  HttpResponse handle(const HttpRequest& request);
  HttpResponse drunes_route(const HttpRequest& request, const std::vector<std::string>& parts);
  HttpResponse devices_route(const HttpRequest& request, const std::vector<std::string>& parts);
  HttpResponse codes_route(const HttpRequest& request);

  const std::string token_;
  mutable std::mutex mutex_;
  std::vector<Drune> drunes_;
  std::vector<Device> devices_;
  std::map<std::string, HttpResponse> overrides_;  // "METHOD path"
  std::vector<int> code_counts_;
  int made_ = 0;
};

}  // namespace corvella_testing
