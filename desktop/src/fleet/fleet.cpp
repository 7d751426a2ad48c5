#include "desktop/src/fleet/fleet.h"

#include "desktop/src/api/drunes.h"
#include "desktop/src/records/checks.h"
#include "desktop/src/rules/settings.h"

namespace corvella_desktop::fleet {
namespace {

using records::CommandError;
using records::Drune;

std::unexpected<CommandError> fail(std::string code) { return std::unexpected(api::error_from_code(std::move(code))); }

api::Call call(std::string method, std::string path, const std::string& token,
               std::optional<records::Json> body = std::nullopt) {
  return api::Call{std::move(method), std::move(path), std::move(body), &token, std::nullopt};
}

// One UTF-8 sequence from `text` at `at`: its scalar value and length. A broken sequence counts as
// one character of its own (the page only sends valid text).
std::pair<char32_t, size_t> decode(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
  if (length == 1) return {lead, 1};
  char32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  return {value, length};
}

// The characters with the Unicode property White_Space.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The remembered drune as settings.json holds it now.
std::optional<Drune> remembered(const std::filesystem::path& path) { return rules::load_settings(path).drune; }

// Writes `drune` as the remembered drune, the other settings as they are in the file now.
Result<void> remember(const std::filesystem::path& path, std::optional<Drune> drune) {
  auto saved = rules::update_settings(path, [&drune](rules::Settings& current) {
    current.drune = std::move(drune);
    return true;
  });
  if (!saved) return fail("settings");
  return {};
}

bool same(const std::optional<Drune>& a, const std::optional<Drune>& b) {
  if (!a || !b) return !a && !b;
  return a->id == b->id && a->name == b->name;
}

std::optional<Drune> in_view(const records::DrunesSummary& view, const std::string& id) {
  for (const auto& d : view.drunes)
    if (d.id == id) return Drune{d.id, d.name};
  return std::nullopt;
}

}  // namespace

Result<std::string> check_label(std::string_view name) {
  struct Char {
    char32_t value;
    size_t at, length;
  };
  std::vector<Char> chars;
  for (size_t at = 0; at < name.size();) {
    auto [value, length] = decode(name, at);
    chars.push_back({value, at, length});
    at += length;
  }
  size_t first = 0, last = chars.size();
  while (first < last && white_space(chars[first].value)) ++first;
  while (last > first && white_space(chars[last - 1].value)) --last;
  if (first == last || last - first > 80) return fail("bad_label");
  for (size_t i = first; i < last; ++i)
    if (control(chars[i].value)) return fail("bad_label");
  size_t begin = chars[first].at, end = chars[last - 1].at + chars[last - 1].length;
  return std::string(name.substr(begin, end - begin));
}

Result<records::DrunesSummary> load_drunes(session::Session& session, const std::string& token,
                                           std::optional<std::string> this_device) {
  auto list = api::list_drunes(session.client(), session.api_base(), token);
  if (!list) return std::unexpected(list.error());
  records::DrunesSummary view;
  for (const auto& entry : *list) {
    auto detail = api::fetch_drune(session.client(), session.api_base(), token, entry.id);
    if (detail) {
      view.drunes.push_back(std::move(*detail));
    } else if (detail.error().status != 404) {
      return std::unexpected(detail.error());
    }
  }
  view.this_device = std::move(this_device);
  return view;
}

Result<records::DevicesSummary> fetch_devices(session::Session& session, const std::string& token,
                                              std::optional<std::string> this_device) {
  auto reply = api::fetch<records::DevicesReply>(session.client(), session.api_base(), call("GET", "/devices", token));
  if (!reply) return std::unexpected(reply.error());
  return records::DevicesSummary{std::move(reply->devices), std::move(this_device)};
}

Result<records::DrunesSummary> drunes_view(session::Session& session, const ThisDevice& here) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  return load_drunes(session, token->text(), here());
}

Result<records::DrunesSummary> drune_create(session::Session& session, const ThisDevice& here,
                                            const std::string& name) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto label = check_label(name);
  if (!label) return std::unexpected(label.error());
  auto made = api::create_drune(session.client(), session.api_base(), token->text(), *label);
  if (!made) return std::unexpected(made.error());
  return load_drunes(session, token->text(), here());
}

Result<records::DrunesSummary> drune_rename(session::Session& session, const ThisDevice& here,
                                            const std::filesystem::path& settings, const std::string& drune_id,
                                            const std::string& name) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto label = check_label(name);
  if (!label) return std::unexpected(label.error());
  auto renamed = api::rename_drune(session.client(), session.api_base(), token->text(), drune_id, *label);
  if (!renamed) return std::unexpected(renamed.error());
  auto view = load_drunes(session, token->text(), here());
  if (!view) return view;
  // The name the service now reports, which need not be the text that was sent.
  if (auto now = in_view(*view, drune_id)) {
    auto kept = rules::rename_saved_drune(settings, now->id, now->name);
    if (!kept) return std::unexpected(kept.error());
  }
  return view;
}

Result<records::DrunesSummary> drune_delete(session::Session& session, const ThisDevice& here,
                                            const std::filesystem::path& settings, const std::string& drune_id) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto deleted = api::delete_drune(session.client(), session.api_base(), token->text(), drune_id);
  if (!deleted) return std::unexpected(deleted.error());
  auto kept = remembered(settings);
  if (kept && kept->id == drune_id) {
    auto cleared = remember(settings, std::nullopt);
    if (!cleared) return std::unexpected(cleared.error());
  }
  return load_drunes(session, token->text(), here());
}

Result<records::DrunesSummary> drune_member(session::Session& session, const ThisDevice& here,
                                            const std::filesystem::path& settings, const std::string& drune_id,
                                            const std::string& device_id, bool add) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto this_device = here();
  const bool this_computer = this_device && *this_device == device_id;
  auto& client = session.client();
  auto changed = add ? api::add_device_to_drune(client, session.api_base(), token->text(), drune_id, device_id)
                     : api::remove_device_from_drune(client, session.api_base(), token->text(), drune_id, device_id);
  if (!changed) return std::unexpected(changed.error());
  auto view = load_drunes(session, token->text(), this_device);
  if (!view || !this_computer) return view;

  auto before = remembered(settings);
  auto after = before;
  if (add) {
    if (auto now = in_view(*view, drune_id)) after = now;
  } else if (before && before->id == drune_id) {
    after.reset();
  }
  if (!same(before, after)) {
    auto written = remember(settings, after);
    if (!written) return std::unexpected(written.error());
  }
  return view;
}

Result<records::DevicesSummary> devices_view(session::Session& session, const ThisDevice& here) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  return fetch_devices(session, token->text(), here());
}

Result<records::DevicesSummary> device_rename(session::Session& session, const ThisDevice& here,
                                              const std::string& device_id, const std::string& name) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto label = check_label(name);
  if (!label) return std::unexpected(label.error());
  if (!records::valid_id(device_id)) return fail("bad_answer");
  auto renamed = api::send_api_request(session.client(), session.api_base(),
                                       call("PATCH", "/devices/" + device_id, token->text(),
                                            records::Json{{"name", *label}}));
  if (!renamed) return std::unexpected(renamed.error());
  return fetch_devices(session, token->text(), here());
}

Result<records::DevicesSummary> device_remove(session::Session& session, const ThisDevice& here,
                                              const std::string& device_id) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  auto this_device = here();
  if (this_device && *this_device == device_id) return fail("this_computer");
  auto removed = api::remove_device(session.client(), session.api_base(), token->text(), device_id);
  if (!removed) return std::unexpected(removed.error());
  return fetch_devices(session, token->text(), this_device);
}

Result<std::vector<records::Code>> enrollment_codes(session::Session& session, uint8_t count) {
  auto token = session::session_token(session.store());
  if (!token) return std::unexpected(token.error());
  if (static_cast<uint8_t>(count - 1) >= 10) return fail("invalid");
  auto reply = api::fetch<records::CodesReply>(session.client(), session.api_base(),
                                               call("POST", "/enrollment_codes", token->text(),
                                                    records::Json{{"count", count}}));
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->codes);
}

}  // namespace corvella_desktop::fleet
