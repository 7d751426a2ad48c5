// The checks that an identifier or a model name passes before it goes into a service request,
// and the folder of the model files.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvella_desktop::records {

// 1 to 64 bytes, each an ASCII letter, digit or '-'.
bool valid_id(std::string_view text);

// 1 to 100 bytes of ASCII letters, digits and - . : @ _, and neither "." nor "..".
bool valid_model_name(std::string_view text);

// <base>/corvella/models; nothing is created or checked.
std::filesystem::path models_dir(const std::filesystem::path& base);

}  // namespace corvella_desktop::records
