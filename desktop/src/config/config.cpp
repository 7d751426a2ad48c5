#include "desktop/src/config/config.h"

#include "desktop/src/records/cursor.h"

// The update key is a value of the build (the base64 of the signing tool's public-key file); a
// build without one cannot update itself.
#ifndef CORVELLA_UPDATE_PUBKEY
#define CORVELLA_UPDATE_PUBKEY ""
#endif

namespace corvella_desktop::config {

std::string content_security_policy(std::string_view script_digest) {
  std::string policy(base_policy);
  if (!script_digest.empty()) {
    policy += "; script-src 'self' '";
    policy += script_digest;
    policy += "'";
  }
  return policy;
}

const nlohmann::json& updater_settings() {
  static const nlohmann::json settings = [] {
    nlohmann::json s = {{"endpoints", nlohmann::json::array()}, {"requireSignedVersion", true}};
    std::string_view key = CORVELLA_UPDATE_PUBKEY;
    if (!key.empty()) s["pubkey"] = key;
    return s;
  }();
  return settings;
}

std::optional<std::string> updater_pubkey(const nlohmann::json& updater) {
  if (!updater.is_object()) return std::nullopt;
  auto it = updater.find("pubkey");
  if (it == updater.end() || !it->is_string()) return std::nullopt;
  std::string_view key = records::trim_space(it->get_ref<const std::string&>());
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::optional<std::string> updater_pubkey() { return updater_pubkey(updater_settings()); }

}  // namespace corvella_desktop::config
