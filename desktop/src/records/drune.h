// Drune records: the short form {id, name}, one drune with its machines, and the drunes view.
#pragma once

#include "desktop/src/records/record.h"

namespace corvella_desktop::records {

// The one short form of a drune everywhere: replies, settings.json, arguments, answers.
struct Drune {
  std::string id;
  std::string name;

  static constexpr std::string_view record_name = "Drune";
  static constexpr std::size_t shortest = 2;
  static constexpr auto fields() {
    return std::tuple{required("id", &Drune::id), required("name", &Drune::name)};
  }
};

// One machine of a drune as the service lists it.
struct DruneMachine {
  std::optional<std::string> kind;
  std::optional<std::string> name;
  std::optional<bool> ready;
  std::optional<std::string> not_ready;
  std::optional<std::string> device_id;
  std::optional<std::string> lease_id;

  static constexpr std::string_view record_name = "DruneMachine";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() {
    return std::tuple{optional("kind", &DruneMachine::kind), optional("name", &DruneMachine::name),
                      optional("ready", &DruneMachine::ready),
                      optional("not_ready", &DruneMachine::not_ready),
                      optional("device_id", &DruneMachine::device_id),
                      optional("lease_id", &DruneMachine::lease_id)};
  }
};

// One drune with its machines (GET /drunes/{id}).
struct DruneDetail {
  std::string id;
  std::string name;
  std::optional<bool> public_;
  std::vector<DruneMachine> machines;

  static constexpr std::string_view record_name = "DruneDetail";
  static constexpr std::size_t shortest = 2;
  static constexpr auto fields() {
    return std::tuple{required("id", &DruneDetail::id), required("name", &DruneDetail::name),
                      optional("public", &DruneDetail::public_),
                      defaulted("machines", &DruneDetail::machines)};
  }
};

// The reply of GET /drunes.
struct DrunesReply {
  std::vector<Drune> drunes;

  static constexpr std::string_view record_name = "Reply";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() { return std::tuple{required("drunes", &DrunesReply::drunes)}; }
};

// The reply of POST /drunes.
struct DruneReply {
  Drune drune;

  static constexpr std::string_view record_name = "Reply";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() { return std::tuple{required("drune", &DruneReply::drune)}; }
};

// The reply of GET /drunes/{id}.
struct DruneDetailReply {
  DruneDetail drune;

  static constexpr std::string_view record_name = "Reply";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() { return std::tuple{required("drune", &DruneDetailReply::drune)}; }
};

// The answer of the drune commands.
struct DrunesSummary {
  std::vector<DruneDetail> drunes;
  std::optional<std::string> this_device;

  static constexpr std::string_view record_name = "DrunesSummary";
  static constexpr auto fields() {
    return std::tuple{field("drunes", &DrunesSummary::drunes),
                      field("this_device", &DrunesSummary::this_device)};
  }
};

}  // namespace corvella_desktop::records
