// Device activity records: what this computer does for others now, and the public view.
#pragma once

#include "desktop/src/records/public_drune.h"
#include "desktop/src/records/record.h"

namespace corvella_desktop::records {

// Who holds the computer: "you", "drune", or a customer.
struct InUse {
  std::string for_;
  std::optional<std::string> drune;
  std::optional<std::string> since;
  std::optional<std::string> until;

  static constexpr std::string_view record_name = "InUse";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() {
    return std::tuple{required("for", &InUse::for_), optional("drune", &InUse::drune),
                      optional("since", &InUse::since), optional("until", &InUse::until)};
  }
};

struct RunningJob {
  std::optional<std::string> purpose;
  std::optional<std::string> state;
  std::optional<std::string> started_at;
  std::optional<std::string> entry;

  static constexpr std::string_view record_name = "RunningJob";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() {
    return std::tuple{optional("purpose", &RunningJob::purpose),
                      optional("state", &RunningJob::state),
                      optional("started_at", &RunningJob::started_at),
                      optional("entry", &RunningJob::entry)};
  }
};

struct SharedTask {
  std::optional<std::string> workload;
  std::optional<std::string> since;

  static constexpr std::string_view record_name = "SharedTask";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() {
    return std::tuple{optional("workload", &SharedTask::workload),
                      optional("since", &SharedTask::since)};
  }
};

struct Activity {
  std::optional<InUse> use;
  std::vector<RunningJob> jobs;
  uint32_t sessions = 0;
  std::optional<SharedTask> task;

  static constexpr std::string_view record_name = "Activity";
  static constexpr std::size_t shortest = 0;
  static constexpr auto fields() {
    return std::tuple{optional("use", &Activity::use), defaulted("jobs", &Activity::jobs),
                      defaulted("sessions", &Activity::sessions), optional("task", &Activity::task)};
  }
};

// The reply of GET /devices as public_view reads it: each device's id and activity only.
struct ActivityReply {
  struct Device {
    std::string id;
    std::optional<Activity> activity;

    static constexpr std::string_view record_name = "Device";
    static constexpr std::size_t shortest = 1;
    static constexpr auto fields() {
      return std::tuple{required("id", &Device::id), optional("activity", &Device::activity)};
    }
  };
  std::vector<Device> devices;

  static constexpr std::string_view record_name = "Reply";
  static constexpr std::size_t shortest = 1;
  static constexpr auto fields() { return std::tuple{required("devices", &ActivityReply::devices)}; }
};

// The activity of the first device whose id equals `device_id` byte for byte; none when no device
// has that id or that device has no activity.
std::optional<Activity> activity_of_device(const std::vector<ActivityReply::Device>& devices,
                                           std::string_view device_id);

// The answer of public_view.
struct PublicSummary {
  std::optional<Membership> member_of;
  std::optional<Activity> activity;

  static constexpr std::string_view record_name = "PublicSummary";
  static constexpr auto fields() {
    return std::tuple{field("member_of", &PublicSummary::member_of),
                      field("activity", &PublicSummary::activity)};
  }
};

}  // namespace corvella_desktop::records
