#include "desktop/src/update/signature.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "desktop/src/records/cursor.h"

namespace corvella_desktop::update {
namespace {

constexpr size_t key_id_size = 8;
constexpr size_t public_key_size = 32;
constexpr size_t signature_size = 64;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool ed25519_verify(std::string_view public_key, std::string_view signature, std::string_view message) {
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                      reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
          EVP_PKEY_free);
  if (!key) return false;
  Ctx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), size);
}

// The version that a trusted comment names ("version:<v>" among items separated by white space).
std::optional<std::string_view> named_version(std::string_view comment) {
  size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    size_t end = i;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    std::string_view item = comment.substr(i, end - i);
    if (item.starts_with("version:")) return item.substr(8);
    i = end;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + static_cast<size_t>(j)];
      if (c == '=') {
        if (i + 4 != clean.size() || j < 2) return std::nullopt;
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // nothing after padding
      v[j] = value(c);
      if (v[j] < 0) return std::nullopt;
    }
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::expected<void, SignatureFailure> verify_package(std::string_view package, std::string_view signature,
                                                     std::string_view key, std::string_view announced,
                                                     bool require_version) {
  auto bad = std::unexpected(SignatureFailure::bad);
  auto key_file = base64_decode(key);
  auto signature_file = base64_decode(signature);
  if (!key_file || !signature_file || !records::valid_utf8(*signature_file))
    return std::unexpected(SignatureFailure::unreadable);

  // The key: the line after its comment.
  auto key_lines = lines_of(*key_file);
  if (key_lines.size() < 2) return bad;
  auto key_bytes = base64_decode(key_lines[1]);
  if (!key_bytes) return std::unexpected(SignatureFailure::unreadable);
  if (key_bytes->size() != 2 + key_id_size + public_key_size || key_bytes->compare(0, 2, "Ed") != 0) return bad;
  std::string_view key_id = std::string_view(*key_bytes).substr(2, key_id_size);
  std::string_view public_key = std::string_view(*key_bytes).substr(2 + key_id_size);

  auto lines = lines_of(*signature_file);
  if (lines.size() < 4) return bad;
  auto sig_bytes = base64_decode(lines[1]);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  auto global = base64_decode(lines[3]);
  if (!sig_bytes || !global) return std::unexpected(SignatureFailure::unreadable);
  if (sig_bytes->size() != 2 + key_id_size + signature_size || global->size() != signature_size ||
      !lines[2].starts_with(trusted_prefix))
    return bad;
  std::string_view algorithm = std::string_view(*sig_bytes).substr(0, 2);
  std::string_view sig_key_id = std::string_view(*sig_bytes).substr(2, key_id_size);
  std::string_view sig = std::string_view(*sig_bytes).substr(2 + key_id_size);
  if (sig_key_id != key_id) return bad;

  if (algorithm == "ED") {
    auto digest = blake2b512(package);
    if (!digest || !ed25519_verify(public_key, sig, *digest)) return bad;
  } else if (algorithm == "Ed") {
    if (!ed25519_verify(public_key, sig, package)) return bad;
  } else {
    return bad;
  }

  std::string_view comment = lines[2].substr(trusted_prefix.size());
  std::string signed_text = std::string(sig) + std::string(comment);
  if (!ed25519_verify(public_key, *global, signed_text)) return bad;

  auto version = named_version(comment);
  if (version ? *version != announced : require_version) return bad;
  return {};
}

}  // namespace corvella_desktop::update
