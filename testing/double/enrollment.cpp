#include "testing/double/enrollment.h"

#include <nlohmann/json.hpp>

namespace corvella_testing {

EnrollmentDouble::EnrollmentDouble(ServiceDouble& service) {
  service.route("POST", "/api/v1/enrollment_codes/redeem",
                [this](const HttpRequest& request) { return redeem(request); });
}

void EnrollmentDouble::issue(const std::string& code, Device device) {
  std::lock_guard lock(mu_);
  codes_[code] = std::move(device);
  used_[code] = false;
}

bool EnrollmentDouble::used(const std::string& code) const {
  std::lock_guard lock(mu_);
  auto it = used_.find(code);
  return it != used_.end() && it->second;
}

HttpResponse EnrollmentDouble::redeem(const HttpRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("code") ||
      !body["code"].is_string() || !body.contains("name") || !body["name"].is_string())
    return HttpResponse::json(400, R"({"error":"bad_request","detail":"code and name are required"})");
  std::string code = body["code"].get<std::string>();
  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end() || used_[code]) return HttpResponse::json(404, R"({"error":"not_found"})");
  used_[code] = true;
  nlohmann::json answer = {
      {"device", {{"id", it->second.id}, {"name", body["name"].get<std::string>()}}},
      {"device_token", it->second.token},
      {"manifest_key", it->second.manifest_key}};
  return HttpResponse::json(200, answer.dump());
}

}  // namespace corvella_testing
