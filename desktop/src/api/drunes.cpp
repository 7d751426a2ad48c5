#include "desktop/src/api/drunes.h"

#include "desktop/src/records/checks.h"

namespace corvella_desktop::api {
namespace {

std::unexpected<CommandError> bad_answer() { return std::unexpected(error_from_code("bad_answer")); }

Call call(std::string method, std::string path, const std::string& token,
          std::optional<Json> body = std::nullopt) {
  return Call{std::move(method), std::move(path), std::move(body), &token, std::nullopt};
}

// A change whose success carries nothing: the reply must be blank or one JSON value, then dropped.
Result<void> change(Client& client, const std::string& api_base, const Call& c) {
  auto sent = send_api_request(client, api_base, c);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

Result<void> membership(Client& client, const std::string& api_base, const std::string& token,
                        const char* method, const std::string& drune_id, const std::string& device_id) {
  if (!records::valid_id(drune_id) || !records::valid_id(device_id)) return bad_answer();
  return change(client, api_base, call(method, "/drunes/" + drune_id + "/devices/" + device_id, token));
}

}  // namespace

Result<std::vector<records::Drune>> list_drunes(Client& client, const std::string& api_base,
                                                const std::string& token) {
  auto reply = fetch<records::DrunesReply>(client, api_base, call("GET", "/drunes", token));
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->drunes);
}

Result<records::Drune> create_drune(Client& client, const std::string& api_base, const std::string& token,
                                    const std::string& name) {
  auto reply = fetch<records::DruneReply>(client, api_base, call("POST", "/drunes", token, Json{{"name", name}}));
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->drune);
}

Result<void> add_device_to_drune(Client& client, const std::string& api_base, const std::string& token,
                                 const std::string& drune_id, const std::string& device_id) {
  return membership(client, api_base, token, "PUT", drune_id, device_id);
}

Result<void> remove_device(Client& client, const std::string& api_base, const std::string& token,
                           const std::string& device_id) {
  if (!records::valid_id(device_id)) return bad_answer();
  auto reply = send_call(client, api_base, call("DELETE", "/devices/" + device_id, token));
  // A failed status is the only error that carries one; 404 means the device is already gone.
  if (!reply && reply.error().status != 404) return std::unexpected(reply.error());
  return {};
}

Result<records::DruneDetail> fetch_drune(Client& client, const std::string& api_base, const std::string& token,
                                         const std::string& drune_id) {
  if (!records::valid_id(drune_id)) return bad_answer();
  auto reply = fetch<records::DruneDetailReply>(client, api_base, call("GET", "/drunes/" + drune_id, token));
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->drune);
}

Result<void> rename_drune(Client& client, const std::string& api_base, const std::string& token,
                          const std::string& drune_id, const std::string& name) {
  if (!records::valid_id(drune_id)) return bad_answer();
  return change(client, api_base, call("PATCH", "/drunes/" + drune_id, token, Json{{"name", name}}));
}

Result<void> delete_drune(Client& client, const std::string& api_base, const std::string& token,
                          const std::string& drune_id) {
  if (!records::valid_id(drune_id)) return bad_answer();
  return change(client, api_base, call("DELETE", "/drunes/" + drune_id, token));
}

Result<void> remove_device_from_drune(Client& client, const std::string& api_base, const std::string& token,
                                      const std::string& drune_id, const std::string& device_id) {
  return membership(client, api_base, token, "DELETE", drune_id, device_id);
}

}  // namespace corvella_desktop::api
