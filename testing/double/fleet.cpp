#include "testing/double/fleet.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvella_testing {
namespace {

using nlohmann::json;

const std::string api = "/api/v1";

HttpResponse error(int status, const std::string& word) {
  return HttpResponse::json(status, json{{"error", word}}.dump());
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::optional<std::string> name_of(const std::string& body) {
  auto value = json::parse(body, nullptr, false);
  if (!value.is_object() || !value.contains("name") || !value["name"].is_string()) return std::nullopt;
  return value["name"].get<std::string>();
}

}  // namespace

FleetDouble::FleetDouble(ServiceDouble& service, std::string token) : token_(std::move(token)) {
  auto handler = [this](const HttpRequest& r) { return handle(r); };
  for (const char* path : {"/drunes", "/devices", "/enrollment_codes"}) service.route("*", api + path, handler);
  service.route_prefix("*", api + "/drunes/", handler);
  service.route_prefix("*", api + "/devices/", handler);
}

void FleetDouble::add_drune(const std::string& id, const std::string& name, std::vector<std::string> devices) {
  std::lock_guard lock(mutex_);
  drunes_.push_back(Drune{id, name, false, std::move(devices)});
}

void FleetDouble::add_device(const std::string& id, const std::string& name) {
  std::lock_guard lock(mutex_);
  devices_.push_back(Device{id, name});
}

std::vector<FleetDouble::Drune> FleetDouble::drunes() const {
  std::lock_guard lock(mutex_);
  return drunes_;
}

std::vector<FleetDouble::Device> FleetDouble::devices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

std::optional<FleetDouble::Drune> FleetDouble::drune(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : drunes_)
    if (d.id == id) return d;
  return std::nullopt;
}

void FleetDouble::answer_with(const std::string& method, const std::string& path, HttpResponse reply) {
  std::lock_guard lock(mutex_);
  overrides_[method + " " + path] = std::move(reply);
}

void FleetDouble::stop_answering_with(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  overrides_.erase(method + " " + path);
}

std::vector<int> FleetDouble::code_counts() const {
  std::lock_guard lock(mutex_);
  return code_counts_;
}

HttpResponse FleetDouble::handle(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  const std::string path = request.path.substr(api.size());
  if (auto it = overrides_.find(request.method + " " + path); it != overrides_.end()) return it->second;
  if (request.header("authorization") != "Bearer " + token_) return error(401, "unauthenticated");
  auto parts = split(path.substr(1));
  if (parts[0] == "drunes") return drunes_route(request, parts);
  if (parts[0] == "devices") return devices_route(request, parts);
  if (parts[0] == "enrollment_codes" && parts.size() == 1) return codes_route(request);
  return error(404, "not_found");
}

HttpResponse FleetDouble::drunes_route(const HttpRequest& request, const std::vector<std::string>& parts) {
  const std::string& method = request.method;
  if (parts.size() == 1) {
    if (method == "GET") {
      json list = json::array();
      for (const auto& d : drunes_) list.push_back({{"id", d.id}, {"name", d.name}});
      return HttpResponse::json(200, json{{"drunes", list}}.dump());
    }
    if (method == "POST") {
      auto name = name_of(request.body);
      if (!name) return error(422, "invalid");
      Drune made{"d-new-" + std::to_string(++made_), *name, false, {}};
      drunes_.push_back(made);
      return HttpResponse::json(201, json{{"drune", {{"id", made.id}, {"name", made.name}}}}.dump());
    }
    return error(405, "method_not_allowed");
  }
  auto drune = std::find_if(drunes_.begin(), drunes_.end(), [&](const Drune& d) { return d.id == parts[1]; });
  if (drune == drunes_.end()) return error(404, "not_found");
  if (parts.size() == 2) {
    if (method == "GET") {
      json machines = json::array();
      for (const auto& id : drune->devices) {
        json machine = {{"kind", "own"}, {"ready", true}, {"device_id", id}};
        for (const auto& device : devices_)
          if (device.id == id) machine["name"] = device.name;
        machines.push_back(machine);
      }
      json detail = {{"id", drune->id}, {"name", drune->name}, {"machines", machines}};
      if (drune->is_public) detail["public"] = *drune->is_public;
      return HttpResponse::json(200, json{{"drune", detail}}.dump());
    }
    if (method == "PATCH") {
      auto name = name_of(request.body);
      if (!name) return error(422, "invalid");
      drune->name = *name;
      return HttpResponse::json(200, json{{"drune", {{"id", drune->id}, {"name", drune->name}}}}.dump());
    }
    if (method == "DELETE") {
      drunes_.erase(drune);
      return HttpResponse::text(204, "");
    }
    return error(405, "method_not_allowed");
  }
  if (parts.size() == 4 && parts[2] == "devices") {
    const std::string& device = parts[3];
    bool known = std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == device; });
    if (!known) return error(404, "not_found");
    auto& members = drune->devices;
    auto at = std::find(members.begin(), members.end(), device);
    if (method == "PUT") {
      if (at == members.end()) members.push_back(device);
      return HttpResponse::text(204, "");
    }
    if (method == "DELETE") {
      if (at == members.end()) return error(404, "not_found");
      members.erase(at);
      return HttpResponse::text(204, "");
    }
    return error(405, "method_not_allowed");
  }
  return error(404, "not_found");
}

HttpResponse FleetDouble::devices_route(const HttpRequest& request, const std::vector<std::string>& parts) {
  const std::string& method = request.method;
  if (parts.size() == 1) {
    if (method != "GET") return error(405, "method_not_allowed");
    json list = json::array();
    for (const auto& d : devices_)
      list.push_back({{"id", d.id}, {"kind", d.kind}, {"name", d.name}, {"online", d.online}});
    return HttpResponse::json(200, json{{"devices", list}}.dump());
  }
  if (parts.size() != 2) return error(404, "not_found");
  auto device = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == parts[1]; });
  if (device == devices_.end()) return error(404, "not_found");
  if (method == "PATCH") {
    auto name = name_of(request.body);
    if (!name) return error(422, "invalid");
    device->name = *name;
    return HttpResponse::json(200, json{{"device", {{"id", device->id}, {"name", device->name}}}}.dump());
  }
  if (method == "DELETE") {
    for (auto& d : drunes_) std::erase(d.devices, device->id);
    devices_.erase(device);
    return HttpResponse::text(204, "");
  }
  return error(405, "method_not_allowed");
}

HttpResponse FleetDouble::codes_route(const HttpRequest& request) {
  if (request.method != "POST") return error(405, "method_not_allowed");
  auto body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("count") || !body["count"].is_number_integer()) return error(422, "invalid");
  int count = body["count"].get<int>();
  code_counts_.push_back(count);
  if (count < 1 || count > 10) return error(422, "invalid");
  json codes = json::array();
  for (int i = 0; i < count; ++i)
    codes.push_back({{"code", "CODE-" + std::to_string(++made_)}, {"expires_at", "2026-12-18T00:00:00Z"}});
  return HttpResponse::json(201, json{{"codes", codes}}.dump());
}

}  // namespace corvella_testing
