#include "desktop/src/records/checks.h"

namespace corvella_desktop::records {
namespace {

bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool valid_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text)
    if (!ascii_alnum(c) && c != '-') return false;
  return true;
}

bool valid_model_name(std::string_view text) {
  if (text.empty() || text.size() > 100 || text == "." || text == "..") return false;
  for (char c : text)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '@' && c != '_') return false;
  return true;
}

std::filesystem::path models_dir(const std::filesystem::path& base) {
  return base / "corvella" / "models";
}

}  // namespace corvella_desktop::records
