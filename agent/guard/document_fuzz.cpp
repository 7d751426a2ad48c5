// Fuzz entry of the signed documents: any bytes as an envelope, and as a document signed with the
// pinned key, read as a job manifest and as an order; as a customer's public key; as base64 and hex.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/guard/manifest.h"
#include "testing/signer/signer.h"

namespace {

using namespace corvella_agent::guard;

// A moment inside the validity of the seed documents (2023-11-14).
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));
constexpr std::string_view kDevice = "d1";

void read_envelope(std::string_view envelope, std::string_view key) {
  if (auto m = Verify(envelope, key, kDevice, kNow)) {
    (void)m->Tier();
    if (m->Image) (void)m->Image->Pinned();
  }
  if (auto o = VerifyOrder(envelope, key, kDevice, kNow)) {
    (void)o->Tier();
    if (o->SSH) (void)KeyBody(o->SSH->PublicKey);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const corvella_testing::Signer signer;
  static const std::string key = signer.public_key();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  read_envelope(bytes, key);
  read_envelope(signer.envelope(bytes), key);
  (void)ValidPublicKey(bytes);
  (void)KeyBody(bytes);
  (void)DecodeBase64(bytes);
  (void)DecodeHex(bytes);
  (void)ValidImageReference(bytes);
  return 0;
}
