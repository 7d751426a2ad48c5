// The machine identifier sent at enrollment and in the hardware report: the SHA-256 of the
// machine's own id (from /etc/machine-id, else /var/lib/dbus/machine-id), so the raw id never
// leaves the machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvella_agent::inspect {

inline const std::vector<std::string> kMachineIdFiles = {"/etc/machine-id",
                                                         "/var/lib/dbus/machine-id"};

// The hash of the first of `files` that can be read and holds more than white space; empty for
// none.
[[nodiscard]] std::string machine_id(const std::vector<std::string>& files = kMachineIdFiles);

// The SHA-256 of the trimmed text as 64 lower-case hex digits; empty for an empty text.
[[nodiscard]] std::string hash_machine_id(std::string_view text);

// The SHA-256 of `data` as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(std::string_view data);

}  // namespace corvella_agent::inspect
