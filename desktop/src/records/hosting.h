// Hosting and model catalogue records: what the service offers for hosting, what this computer
// hosts with each install's progress, and which models the drune serves.
#pragma once

#include "desktop/src/records/record.h"

namespace corvella_desktop::records {

struct CatalogueModel {
  std::string name;
  std::string title;
  std::string about;
  std::string licence;
  std::string parameters;
  uint64_t min_vram_mb = 0;
  uint64_t size_bytes = 0;

  static constexpr std::string_view record_name = "CatalogueModel";
  static constexpr std::size_t shortest = 2;
  static constexpr auto fields() {
    return std::tuple{required("name", &CatalogueModel::name),
                      required("title", &CatalogueModel::title),
                      defaulted("about", &CatalogueModel::about),
                      defaulted("licence", &CatalogueModel::licence),
                      defaulted("parameters", &CatalogueModel::parameters),
                      defaulted("min_vram_mb", &CatalogueModel::min_vram_mb),
                      defaulted("size_bytes", &CatalogueModel::size_bytes)};
  }
};

// One model on one machine, with its install's progress (the agent's install states).
struct Hosted {
  std::string name;
  std::string state;
  std::optional<uint64_t> done_bytes;
  std::optional<uint64_t> total_bytes;
  std::optional<std::string> detail;

  static constexpr std::string_view record_name = "Hosted";
  static constexpr std::size_t shortest = 2;
  static constexpr auto fields() {
    return std::tuple{required("name", &Hosted::name), required("state", &Hosted::state),
                      optional("done_bytes", &Hosted::done_bytes),
                      optional("total_bytes", &Hosted::total_bytes),
                      optional("detail", &Hosted::detail)};
  }
};

// One machine of the drune as the hosting reply lists it.
struct Machine {
  std::string device_id;
  std::string name;
  bool online = false;
  bool can_host = false;
  std::optional<uint64_t> vram_total_mb;
  std::optional<uint64_t> disk_free_mb;
  std::vector<Hosted> hosting;

  static constexpr std::string_view record_name = "Machine";
  static constexpr std::size_t shortest = 2;
  static constexpr auto fields() {
    return std::tuple{required("device_id", &Machine::device_id),
                      required("name", &Machine::name), defaulted("online", &Machine::online),
                      defaulted("can_host", &Machine::can_host),
                      optional("vram_total_mb", &Machine::vram_total_mb),
                      optional("disk_free_mb", &Machine::disk_free_mb),
                      defaulted("hosting", &Machine::hosting)};
  }
};

// The reply of GET /drunes/{id}/hosting.
struct Hosting {
  std::vector<CatalogueModel> catalogue;
  std::vector<Machine> machines;

  static constexpr std::string_view record_name = "Hosting";
  static constexpr std::size_t shortest = 2;
  static constexpr auto fields() {
    return std::tuple{required("catalogue", &Hosting::catalogue),
                      required("machines", &Hosting::machines)};
  }
};

// One model that the drune serves, with the machines that serve it.
struct Served {
  std::string name;
  std::vector<std::string> machines;

  static constexpr std::string_view record_name = "Served";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() {
    return std::tuple{required("name", &Served::name), defaulted("machines", &Served::machines)};
  }
};

// The reply of GET /drunes/{id}/models.
struct ModelsReply {
  std::vector<Served> models;

  static constexpr std::string_view record_name = "Reply";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() { return std::tuple{required("models", &ModelsReply::models)}; }
};

// The answer of models and order_model.
struct HostingSummary {
  std::vector<CatalogueModel> catalogue;
  std::optional<Machine> this_;
  std::vector<Served> served;

  static constexpr std::string_view record_name = "HostingSummary";
  static constexpr auto fields() {
    return std::tuple{field("catalogue", &HostingSummary::catalogue),
                      field("this", &HostingSummary::this_),
                      field("served", &HostingSummary::served)};
  }
};

// The catalogue, this computer's machine (the first whose device_id equals `device_id` byte for
// byte; none without a device id) and the served models.
HostingSummary hosting_summary(Hosting hosting, std::vector<Served> served,
                               const std::optional<std::string>& device_id);

}  // namespace corvella_desktop::records
