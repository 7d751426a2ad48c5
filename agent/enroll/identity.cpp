#include "agent/enroll/identity.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/common/files.h"
#include "agent/place/place.h"
#include "agent/secret/secret.h"

namespace corvella_agent::enroll {
namespace {

struct Stored {
  Identity identity;
  std::string token_kept;
  std::string token_sealed;
};

// Reads the stored form. Unknown keys are ignored, a missing or null key reads as empty; a key of
// the wrong type or text that is not a JSON object makes the file unreadable.
bool parse_stored(const std::string& text, Stored& out) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return false;
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  auto field = [&](const char* key, std::string& into) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  return field("server", out.identity.server) && field("device_id", out.identity.device_id) &&
         field("token", out.identity.token) && field("name", out.identity.name) &&
         field("manifest_key", out.identity.manifest_key) && field("token_kept", out.token_kept) &&
         field("token_sealed", out.token_sealed);
}

std::string folder_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string stored_text(const Identity& identity, const std::string& token_kept,
                        const std::string& token_sealed) {
  nlohmann::ordered_json doc;
  doc["server"] = identity.server;
  doc["device_id"] = identity.device_id;
  doc["token"] = identity.token;
  doc["name"] = identity.name;
  if (!identity.manifest_key.empty()) doc["manifest_key"] = identity.manifest_key;
  if (!token_kept.empty()) doc["token_kept"] = token_kept;
  if (!token_sealed.empty()) doc["token_sealed"] = token_sealed;
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

common::Status save(const std::string& path, const Identity& identity) {
  if (auto made = common::make_dirs(folder_of(path), 0700); !made) return made;
  Identity stored = identity;
  std::string kept_ref, kept_sealed;
  if (auto kept = secret::keep(identity.device_id, identity.token); kept && !kept->reference.empty()) {
    stored.token.clear();
    kept_ref = kept->reference;
    kept_sealed = kept->sealed;
  }
  return common::write_file_atomic(path, stored_text(stored, kept_ref, kept_sealed), 0600);
}

common::Result<Identity> load(const std::string& path) {
  auto text = common::read_file(path);
  if (!text) return std::unexpected(text.error());
  Stored stored;
  if (!parse_stored(*text, stored) || stored.identity.device_id.empty() ||
      stored.identity.server.empty() ||
      (stored.identity.token.empty() && stored.token_kept.empty())) {
    return common::fail(path + " does not hold an identity; enroll again");
  }
  if (stored.token_kept.empty()) return stored.identity;
  auto token = secret::fetch(stored.token_kept, stored.identity.device_id, stored.token_sealed);
  if (!token) return common::fail(path + ": " + token.error().text);
  stored.identity.token = *token;
  return stored.identity;
}

common::Status remove(const std::string& path) {
  // Nothing there to read (also a link that leads nowhere) counts as removed.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto text = common::read_file(path);
  if (!text) return std::unexpected(text.error());
  Stored stored;
  if (parse_stored(*text, stored) && !stored.token_kept.empty())
    secret::forget(stored.token_kept, stored.identity.device_id);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return common::fail("remove " + path + ": " + std::strerror(errno));
  }
  return {};
}

common::Result<std::string> default_path() {
  auto dir = place::config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir + "/corvella/agent.json";
}

}  // namespace corvella_agent::enroll
