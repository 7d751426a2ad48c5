#include "desktop/src/api/public_drunes.h"

namespace corvella_desktop::api {

std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                 c == '-' || c == '.' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

Result<std::vector<records::PublicDrune>> search_public_drunes(Client& client, const std::string& api_base,
                                                               const std::string& token, std::string_view text) {
  auto reply = fetch<records::PublicSearchReply>(
      client, api_base, Call{"GET", "/public_drunes?q=" + form_encode(text), std::nullopt, &token, std::nullopt});
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->drunes);
}

Result<records::PublicChat> get_public_chat(Client& client, const std::string& api_base, const std::string& token,
                                            const std::string& drune_id) {
  return fetch<records::PublicChat>(
      client, api_base, Call{"GET", "/public_drunes/" + drune_id + "/models", std::nullopt, &token, std::nullopt});
}

Result<records::Memberships> fetch_memberships(Client& client, const std::string& api_base, Call call,
                                               const std::string& token) {
  call.bearer = &token;
  return fetch<records::Memberships>(client, api_base, call);
}

Result<std::vector<records::ActivityReply::Device>> get_device_activity(Client& client, const std::string& api_base,
                                                                         const std::string& token) {
  auto reply = fetch<records::ActivityReply>(client, api_base,
                                             Call{"GET", "/devices", std::nullopt, &token, std::nullopt});
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->devices);
}

}  // namespace corvella_desktop::api
