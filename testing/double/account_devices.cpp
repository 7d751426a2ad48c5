#include "testing/double/account_devices.h"

#include <nlohmann/json.hpp>

namespace corvella_testing {
namespace {

using nlohmann::json;

HttpResponse unauthenticated() { return HttpResponse::json(401, R"({"error":"unauthenticated"})"); }
HttpResponse not_found() { return HttpResponse::json(404, R"({"error":"not_found"})"); }
HttpResponse no_content() {
  HttpResponse r;
  r.status = 204;
  return r;
}

}  // namespace

AccountDevicesDouble::AccountDevicesDouble(ServiceDouble& service, std::string token)
    : service_(service), token_(std::move(token)), enrollment_(service) {
  service_.route("GET", "/api/v1/drunes", [this](const HttpRequest& r) {
    if (!authorised(r)) return unauthenticated();
    std::lock_guard lock(mu_);
    json list = json::array();
    for (const auto& d : drunes_) list.push_back({{"id", d.id}, {"name", d.name}});
    return HttpResponse::json(200, json{{"drunes", list}}.dump());
  });
  service_.route("POST", "/api/v1/drunes", [this](const HttpRequest& r) {
    if (!authorised(r)) return unauthenticated();
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
      return HttpResponse::json(422, R"({"error":"invalid"})");
    std::lock_guard lock(mu_);
    Drune d{"drune-" + std::to_string(++made_), body["name"].get<std::string>(), {}};
    drunes_.push_back(d);
    return HttpResponse::json(201, json{{"drune", {{"id", d.id}, {"name", d.name}}}}.dump());
  });
  service_.route_prefix("PUT", "/api/v1/drunes/", [this](const HttpRequest& r) {
    if (!authorised(r)) return unauthenticated();
    std::string rest = r.path.substr(std::string("/api/v1/drunes/").size());
    auto cut = rest.find("/devices/");
    if (cut == std::string::npos) return not_found();
    std::string drune = rest.substr(0, cut), device = rest.substr(cut + 9);
    std::lock_guard lock(mu_);
    for (auto& d : drunes_)
      if (d.id == drune) {
        d.devices.insert(device);
        return no_content();
      }
    return not_found();
  });
  service_.route_prefix("DELETE", "/api/v1/devices/", [this](const HttpRequest& r) {
    if (!authorised(r)) return unauthenticated();
    std::string device = r.path.substr(std::string("/api/v1/devices/").size());
    std::lock_guard lock(mu_);
    if (!devices_.erase(device)) return not_found();
    for (auto& d : drunes_) d.devices.erase(device);
    return no_content();
  });
  service_.route("POST", "/api/v1/enrollment_codes", [this](const HttpRequest& r) {
    if (!authorised(r)) return unauthenticated();
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("names") || !body["names"].is_array())
      return HttpResponse::json(422, R"({"error":"invalid"})");
    std::vector<std::string> names;
    for (const auto& n : body["names"])
      if (n.is_string()) names.push_back(n.get<std::string>());
    std::lock_guard lock(mu_);
    code_requests_.push_back(names);
    json codes = json::array();
    for (size_t i = 0; i < names.size(); ++i) {
      std::string code = "CODE-" + std::to_string(issued_.size() + 1) + "-XYZ";
      issued_.push_back(code);
      enrollment_.issue(code, {next_device_, "cvd_token_" + next_device_, ""});
      devices_.insert(next_device_);
      codes.push_back({{"code", code}, {"expires_at", "2030-01-01T00:00:00Z"}});
    }
    return HttpResponse::json(201, json{{"codes", codes}}.dump());
  });
  service_.route("GET", "/api/v1/fleet", [this](const HttpRequest& r) {
    if (!authorised(r)) return unauthenticated();
    std::lock_guard lock(mu_);
    return HttpResponse::json(200, R"({"devices":)" + fleet_ + "}");
  });
  service_.route_prefix("POST", "/api/v1/devices/", [this](const HttpRequest& r) {
    if (!authorised(r)) return unauthenticated();
    std::string rest = r.path.substr(std::string("/api/v1/devices/").size());
    const std::string tail = "/retest";
    if (rest.size() <= tail.size() || rest.compare(rest.size() - tail.size(), tail.size(), tail) != 0)
      return not_found();
    std::string device = rest.substr(0, rest.size() - tail.size());
    std::lock_guard lock(mu_);
    if (!devices_.count(device)) return not_found();
    retests_.push_back(device);
    return HttpResponse::json(202, R"({"device":{"approval":"pending"}})");
  });
}

bool AccountDevicesDouble::authorised(const HttpRequest& request) const {
  return request.header("authorization") == "Bearer " + token_;
}

void AccountDevicesDouble::add_drune(std::string id, std::string name) {
  std::lock_guard lock(mu_);
  drunes_.push_back({std::move(id), std::move(name), {}});
}

void AccountDevicesDouble::add_device(std::string id) {
  std::lock_guard lock(mu_);
  devices_.insert(std::move(id));
}

void AccountDevicesDouble::next_device(std::string id) {
  std::lock_guard lock(mu_);
  next_device_ = std::move(id);
}

void AccountDevicesDouble::fleet(std::string devices_json) {
  std::lock_guard lock(mu_);
  fleet_ = std::move(devices_json);
}

std::vector<AccountDevicesDouble::Drune> AccountDevicesDouble::drunes() const {
  std::lock_guard lock(mu_);
  return drunes_;
}

std::set<std::string> AccountDevicesDouble::devices() const {
  std::lock_guard lock(mu_);
  return devices_;
}

std::vector<std::vector<std::string>> AccountDevicesDouble::code_requests() const {
  std::lock_guard lock(mu_);
  return code_requests_;
}

std::vector<std::string> AccountDevicesDouble::issued_codes() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::vector<std::string> AccountDevicesDouble::retests() const {
  std::lock_guard lock(mu_);
  return retests_;
}

}  // namespace corvella_testing
