#include "desktop/src/session/keyring.h"

#include <libsecret/secret.h>
#include <string.h>

#include "desktop/src/records/cursor.h"

namespace corvella_desktop::session {
namespace {

const SecretSchema* schema() {
  // Entries are matched by their two attributes only, whatever schema name another program
  // stored them under.
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> KeyringStore::get() {
  GError* error = nullptr;
  GHashTable* attributes = secret_attributes_build(schema(), "service", service_.c_str(), "user",
                                                   "session", nullptr);
  GList* items = secret_password_searchv_sync(
      schema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) return std::unexpected(take_error(error, "the keyring could not be searched"));
  guint count = g_list_length(items);
  if (count == 0) return std::optional<std::string>();
  if (count > 1) {
    g_list_free_full(items, g_object_unref);
    return std::unexpected(std::string("several keyring entries match"));
  }
  SecretValue* value =
      secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(items->data), nullptr, &error);
  g_list_free_full(items, g_object_unref);
  if (error) return std::unexpected(take_error(error, "the secret could not be read"));
  if (!value) return std::unexpected(std::string("the entry holds no secret"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string token(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);  // the value's memory is wiped by libsecret
  if (!records::valid_utf8(token)) {
    explicit_bzero(token.data(), token.size());
    return std::unexpected(std::string("the secret is not UTF-8 text"));
  }
  return std::optional<std::string>(std::move(token));
}

std::expected<void, std::string> KeyringStore::set(const std::string& token) {
  GError* error = nullptr;
  std::string label = service_ + " sign-in";
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           token.c_str(), nullptr, &error, "service",
                                           service_.c_str(), "user", "session", nullptr);
  if (!ok || error) return std::unexpected(take_error(error, "the token could not be stored"));
  return {};
}

std::expected<void, std::string> KeyringStore::remove() {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "user",
                             "session", nullptr);
  if (error) return std::unexpected(take_error(error, "the entry could not be removed"));
  return {};
}

}  // namespace corvella_desktop::session
