// Signs documents the way the service does, for tests: an Ed25519 key made at start, documents
// wrapped in envelopes {"payload": base64, "sig": base64, "key_id": ...}.
#pragma once

#include <string>
#include <string_view>

namespace corvella_testing {

class Signer {
 public:
  Signer();  // a fresh key pair
  ~Signer();
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  // The raw 32-byte public key, and the same as 64 hexadecimal digits.
  std::string public_key() const;
  std::string public_key_hex() const;
  // The raw 64-byte signature over `message`.
  std::string sign(std::string_view message) const;
  // An envelope carrying `payload` (the exact bytes) signed with this key.
  std::string envelope(std::string_view payload) const;

  static std::string base64(std::string_view bytes);

 private:
  void* key_;  // EVP_PKEY
};

}  // namespace corvella_testing
