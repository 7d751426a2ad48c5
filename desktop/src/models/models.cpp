#include "desktop/src/models/models.h"

#include "desktop/src/records/checks.h"

namespace corvella_desktop::models {

using api::error_from_code;

Result<records::HostingSummary> fetch_hosting(api::Client& client, const std::string& api_base,
                                              const std::string& token, const std::string& drune_id,
                                              const std::optional<std::string>& device_id) {
  if (!records::valid_id(drune_id)) return std::unexpected(error_from_code("bad_answer"));
  auto hosting = api::get_hosting(client, api_base, token, drune_id);
  if (!hosting) return std::unexpected(hosting.error());
  auto served = api::get_served_models(client, api_base, token, drune_id);
  if (!served) return std::unexpected(served.error());
  return records::hosting_summary(std::move(*hosting), std::move(*served), device_id);
}

Result<records::HostingSummary> models(session::Session& session, const SavedDrune& saved_drune,
                                       const AgentStatus& agent_status) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto drune = saved_drune();
  if (!drune) return std::unexpected(drune.error());
  std::optional<std::string> device_id;
  if (auto status = agent_status()) device_id = status->device_id;
  return fetch_hosting(session.client(), session.api_base(), token->text(), drune->id, device_id);
}

Result<records::HostingSummary> order_model(session::Session& session, const SavedDrune& saved_drune,
                                            const AgentStatus& agent_status, const std::string& model, bool install,
                                            std::chrono::milliseconds limit) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto drune = saved_drune();
  if (!drune) return std::unexpected(drune.error());
  auto status = agent_status();
  if (!status) return std::unexpected(error_from_code("agent_silent"));
  const std::string& device_id = status->device_id;
  if (!records::valid_id(drune->id) || !records::valid_id(device_id) || !records::valid_model_name(model))
    return std::unexpected(error_from_code("bad_answer"));
  auto placed = api::order_model(session.client(), session.api_base(), token->text(), drune->id, device_id, model,
                                 install, limit);
  if (!placed) return std::unexpected(placed.error());
  return fetch_hosting(session.client(), session.api_base(), token->text(), drune->id, device_id);
}

}  // namespace corvella_desktop::models
