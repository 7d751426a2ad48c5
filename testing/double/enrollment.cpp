#include "testing/double/enrollment.h"

#include <nlohmann/json.hpp>

namespace corvella_testing {

EnrollmentDouble::EnrollmentDouble(ServiceDouble& service) {
  service.route("POST", "/api/v1/enrollment_codes/redeem",
                [codes = codes_](const HttpRequest& request) { return codes->redeem(request); });
}

void EnrollmentDouble::issue(const std::string& code, Device device) {
  std::lock_guard lock(codes_->mu);
  codes_->codes[code] = std::move(device);
  codes_->used[code] = false;
}

bool EnrollmentDouble::used(const std::string& code) const {
  std::lock_guard lock(codes_->mu);
  auto it = codes_->used.find(code);
  return it != codes_->used.end() && it->second;
}

HttpResponse EnrollmentDouble::Codes::redeem(const HttpRequest& request) {
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("code") ||
      !body["code"].is_string() || !body.contains("name") || !body["name"].is_string())
    return HttpResponse::json(400, R"({"error":"bad_request","detail":"code and name are required"})");
  std::string code = body["code"].get<std::string>();
  std::lock_guard lock(mu);
  auto it = codes.find(code);
  if (it == codes.end() || used[code]) return HttpResponse::json(404, R"({"error":"not_found"})");
  used[code] = true;
  nlohmann::json answer = {
      {"device", {{"id", it->second.id}, {"name", body["name"].get<std::string>()}}},
      {"device_token", it->second.token},
      {"manifest_key", it->second.manifest_key}};
  return HttpResponse::json(200, answer.dump());
}

}  // namespace corvella_testing
