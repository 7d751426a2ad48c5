// The service requests of the models view, the model orders and the questions to a drune's model.
// Ids and model names are checked by the callers before they come here.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/api/service.h"
#include "desktop/src/api/stream.h"
#include "desktop/src/records/chat.h"
#include "desktop/src/records/hosting.h"

namespace corvella_desktop::api {

// A model order's own time limit, in place of the client's 30 s.
inline constexpr std::chrono::milliseconds order_limit{90'000};
// A question's own time limit: the whole exchange, the reading of the streamed answer included.
inline constexpr std::chrono::milliseconds completion_limit{660'000};

// GET /drunes/{drune}/hosting.
Result<records::Hosting> get_hosting(Client& client, const std::string& api_base, const std::string& token,
                                     const std::string& drune_id);

// GET /drunes/{drune}/models: the models the drune's machines serve.
Result<std::vector<records::Served>> get_served_models(Client& client, const std::string& api_base,
                                                       const std::string& token, const std::string& drune_id);

// PUT (install) or DELETE (remove) /drunes/{drune}/devices/{device}/models/{model}, without a body;
// the body of a successful reply must be one JSON value (blank counts as null) and is dropped.
Result<void> order_model(Client& client, const std::string& api_base, const std::string& token,
                         const std::string& drune_id, const std::string& device_id, const std::string& model,
                         bool install, std::chrono::milliseconds limit = order_limit);

// A question to a model: the path word ("drunes" or "public_drunes"), the drune, the model, the
// whole conversation and, for a paid public drune, the price per message the owner agreed to.
struct Completion {
  std::string path_word;
  std::string drune_id;
  std::string model;
  std::vector<records::Message> messages;
  std::optional<uint64_t> accept_price;  // sent only when set and not 0
};

// The request of POST /{path word}/{drune}/chat/completions, asking for a streamed answer:
// {"accept_price"?, "messages", "model", "stream": true}, keys in ascending order.
HttpRequest completion_request(const std::string& api_base, const std::string& token, const Completion& completion,
                               std::chrono::milliseconds limit = completion_limit);

}  // namespace corvella_desktop::api
