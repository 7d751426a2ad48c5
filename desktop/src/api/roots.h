// The CA certificates that the service client trusts, in PEM, built into the program.
#pragma once

#include <string_view>

namespace corvella_desktop::api {

std::string_view built_in_roots();

}  // namespace corvella_desktop::api
