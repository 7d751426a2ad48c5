#include "desktop/src/records/records.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace corvella_desktop::records {

std::string_view word(Held held) {
  switch (held) {
    case Held::by_hand: return "by_hand";
    case Held::in_use: return "in_use";
    case Held::idle_unknown: return "idle_unknown";
    case Held::on_battery: return "on_battery";
    case Held::power_unknown: return "power_unknown";
    case Held::outside_hours: return "outside_hours";
  }
  return "by_hand";
}

std::optional<Specs> specs_of_device(const std::vector<Specs>& devices, std::string_view device_id) {
  return first_match(devices, &Specs::id, device_id);
}

TestSummary test_passed(RawJson result) { return TestSummary{std::move(result), std::nullopt, std::nullopt}; }

TestSummary test_failed(const std::string& text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> phrases{{
      {"no python", "no_python"},
      {"pytorch is not installed", "no_torch"},
      {"no cuda", "no_card"},
      {"could not be started", "no_agent"},
  }};
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [phrase, why] : phrases)
    if (lower.find(phrase) != std::string::npos)
      return TestSummary{RawJson{}, std::string(why), std::nullopt};
  return TestSummary{RawJson{}, "failed", text};
}

HostingSummary hosting_summary(Hosting hosting, std::vector<Served> served,
                               const std::optional<std::string>& device_id) {
  HostingSummary out;
  out.catalogue = std::move(hosting.catalogue);
  if (device_id) out.this_ = first_match(hosting.machines, &Machine::device_id, *device_id);
  out.served = std::move(served);
  return out;
}

std::optional<Membership> membership_of_device(std::vector<Membership> memberships,
                                               std::string_view device_id) {
  for (auto& m : memberships)
    if (m.device_id == device_id) return std::move(m);
  return std::nullopt;
}

std::optional<Activity> activity_of_device(const std::vector<ActivityReply::Device>& devices,
                                           std::string_view device_id) {
  auto device = first_match(devices, &ActivityReply::Device::id, device_id);
  if (!device) return std::nullopt;
  return device->activity;
}

CommandError command_error(std::string code) {
  uint16_t status = code == "unauthenticated" ? 401 : 0;
  return CommandError{std::move(code), status, std::nullopt};
}

}  // namespace corvella_desktop::records
