#include "desktop/src/api/drune_models.h"

namespace corvella_desktop::api {

Result<records::Hosting> get_hosting(Client& client, const std::string& api_base, const std::string& token,
                                     const std::string& drune_id) {
  return fetch<records::Hosting>(client, api_base,
                                 Call{"GET", "/drunes/" + drune_id + "/hosting", std::nullopt, &token, std::nullopt});
}

Result<std::vector<records::Served>> get_served_models(Client& client, const std::string& api_base,
                                                       const std::string& token, const std::string& drune_id) {
  auto reply = fetch<records::ModelsReply>(
      client, api_base, Call{"GET", "/drunes/" + drune_id + "/models", std::nullopt, &token, std::nullopt});
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->models);
}

Result<void> order_model(Client& client, const std::string& api_base, const std::string& token,
                         const std::string& drune_id, const std::string& device_id, const std::string& model,
                         bool install, std::chrono::milliseconds limit) {
  auto reply = send_api_request(
      client, api_base,
      Call{install ? "PUT" : "DELETE", "/drunes/" + drune_id + "/devices/" + device_id + "/models/" + model,
           std::nullopt, &token, limit});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

HttpRequest completion_request(const std::string& api_base, const std::string& token, const Completion& completion,
                               std::chrono::milliseconds limit) {
  Json body = Json::object();
  if (completion.accept_price && *completion.accept_price != 0) body["accept_price"] = *completion.accept_price;
  body["messages"] = records::to_json(completion.messages);
  body["model"] = completion.model;
  body["stream"] = true;
  HttpRequest request;
  request.method = "POST";
  request.url = api_base + "/" + completion.path_word + "/" + completion.drune_id + "/chat/completions";
  request.body = records::write_body(body);
  request.bearer = &token;
  request.limit = limit;
  request.accept = "application/json, text/event-stream";
  return request;
}

}  // namespace corvella_desktop::api
