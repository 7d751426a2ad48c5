// Device and enrollment-code records. Three records are named Device and two Code; each belongs to
// the one request that reads it (the retest's and the pairing's are declared inside their replies).
#pragma once

#include "desktop/src/records/record.h"

namespace corvella_desktop::records {

// One device of the account (GET /devices, for the devices view).
struct Device {
  std::string id;
  std::optional<std::string> kind;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> approval;
  bool online = false;
  std::optional<std::string> state;
  std::optional<std::string> last_seen_at;

  static constexpr std::string_view record_name = "Device";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() {
    return std::tuple{required("id", &Device::id), optional("kind", &Device::kind),
                      optional("name", &Device::name), optional("platform", &Device::platform),
                      optional("approval", &Device::approval), defaulted("online", &Device::online),
                      optional("state", &Device::state),
                      optional("last_seen_at", &Device::last_seen_at)};
  }
};

// The reply of GET /devices as the devices view reads it.
struct DevicesReply {
  std::vector<Device> devices;

  static constexpr std::string_view record_name = "Reply";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() { return std::tuple{required("devices", &DevicesReply::devices)}; }
};

// The answer of devices_view, device_rename and device_remove.
struct DevicesSummary {
  std::vector<Device> devices;
  std::optional<std::string> this_device;

  static constexpr std::string_view record_name = "DevicesSummary";
  static constexpr auto fields() {
    return std::tuple{field("devices", &DevicesSummary::devices),
                      field("this_device", &DevicesSummary::this_device)};
  }
};

// The reply of POST /devices/{id}/retest; only its readability matters.
struct RetestReply {
  struct Device {
    std::optional<std::string> approval;

    static constexpr std::string_view record_name = "Device";
    static constexpr std::size_t shortest = 1;
    static constexpr auto fields() { return std::tuple{optional("approval", &Device::approval)}; }
  };
  Device device;

  static constexpr std::string_view record_name = "Reply";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() { return std::tuple{required("device", &RetestReply::device)}; }
};

// The reply of POST /enrollment_codes as pairing reads it; pairing uses the first code.
struct PairingCodesReply {
  struct Code {
    std::string code;

    static constexpr std::string_view record_name = "Code";
    static constexpr std::size_t shortest = 1;
    static constexpr auto fields() { return std::tuple{required("code", &Code::code)}; }
  };
  std::vector<Code> codes;

  static constexpr std::string_view record_name = "Reply";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() { return std::tuple{required("codes", &PairingCodesReply::codes)}; }
};

// One enrollment code as enrollment_codes reads it and answers it.
struct Code {
  std::string code;
  std::optional<std::string> expires_at;

  static constexpr std::string_view record_name = "Code";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() {
    return std::tuple{required("code", &Code::code), optional("expires_at", &Code::expires_at)};
  }
};

// The reply of POST /enrollment_codes as enrollment_codes reads it; answered as the bare list.
struct CodesReply {
  std::vector<Code> codes;

  static constexpr std::string_view record_name = "Reply";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() { return std::tuple{required("codes", &CodesReply::codes)}; }
};

}  // namespace corvella_desktop::records
