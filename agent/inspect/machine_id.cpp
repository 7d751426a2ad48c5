#include "agent/inspect/machine_id.h"

#include <openssl/sha.h>

#include "agent/common/files.h"
#include "agent/common/text.h"

namespace corvella_agent::inspect {

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string hash_machine_id(std::string_view text) {
  auto trimmed = common::trim(text);
  if (trimmed.empty()) return {};
  return sha256_hex(trimmed);
}

std::string machine_id(const std::vector<std::string>& files) {
  for (const auto& file : files) {
    auto text = common::read_file(file);
    if (!text || common::trim(*text).empty()) continue;
    return hash_machine_id(*text);
  }
  return {};
}

}  // namespace corvella_agent::inspect
