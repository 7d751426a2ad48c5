// Reading the CSV that nvidia-smi prints: ',' between fields, leading white space of each field
// dropped, any number of fields per record, quotes as in RFC 4180, blank lines skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvella_agent::inspect {

// The records of `text`; no records at all when the text is not valid CSV.
[[nodiscard]] std::vector<std::vector<std::string>> rows(std::string_view text);

}  // namespace corvella_agent::inspect
