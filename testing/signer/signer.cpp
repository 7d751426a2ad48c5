#include "testing/signer/signer.h"

#include <openssl/evp.h>
#include <stdexcept>
#include <vector>

namespace corvella_testing {

Signer::Signer() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1)
    throw std::runtime_error("cannot make an Ed25519 key");
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
}

Signer::~Signer() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string Signer::public_key() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &len);
  return std::string(reinterpret_cast<char*>(raw), len);
}

std::string Signer::public_key_hex() const {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : public_key()) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Signer::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) != 1 ||
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("cannot sign");
  }
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string Signer::base64(std::string_view bytes) {
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
}

std::string Signer::envelope(std::string_view payload) const {
  return "{\"payload\":\"" + base64(payload) + "\",\"sig\":\"" + base64(sign(payload)) +
         "\",\"key_id\":\"test\"}";
}

}  // namespace corvella_testing
