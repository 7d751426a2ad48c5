// Shared by the client's two ways of sending (client.cpp, stream.cpp); not for other modules.
#pragma once

#include <string>

namespace corvella_desktop::api {

// Takes the header list off the handle, wipes and frees it, and wipes the authorization line.
void forget_headers(void* handle, void* header_list, std::string& authorization);

}  // namespace corvella_desktop::api
