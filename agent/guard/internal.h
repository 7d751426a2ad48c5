// Helpers shared by the files of this module; not for other modules.
#pragma once

#include <cstdint>

namespace corvella_agent::guard {

// Additions and products that stop at the ends of the 64-bit range instead of wrapping.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_mul(int64_t a, int64_t b);

}  // namespace corvella_agent::guard
