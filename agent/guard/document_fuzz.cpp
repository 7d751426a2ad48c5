// Fuzz entry of the signed documents: any bytes as an envelope (read, decoded and checked against
// the pinned key), as the document inside an envelope whose signature has verified, read as a job
// manifest and as an order, as a customer's public key, as base64 and hex. The fuzzer hands the
// documents to the readers directly, as a signature check per input would cost it most of its
// speed; the suite's replay also signs each input and sends it the whole way through `Verify`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/guard/manifest.h"
#ifdef CORVELLA_FUZZ_REPLAY
#include "testing/signer/signer.h"
#endif

namespace {

using namespace corvella_agent::guard;

// A moment inside the validity of the seed documents (2023-11-14).
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'700'000'000));
constexpr std::string_view kDevice = "d1";

void use(const corvella_agent::common::Result<Manifest>& m) {
  if (!m) return;
  (void)m->Tier();
  if (m->Image) (void)m->Image->Pinned();
}

void use(const corvella_agent::common::Result<Order>& o) {
  if (!o) return;
  (void)o->Tier();
  if (o->SSH) (void)KeyBody(o->SSH->PublicKey);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key(32, '\x01');
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  use(Verify(bytes, key, kDevice, kNow));
  use(ReadManifest(bytes, kDevice, kNow));
  use(ReadOrder(bytes, kDevice, kNow));
#ifdef CORVELLA_FUZZ_REPLAY
  static const corvella_testing::Signer signer;
  static const std::string signer_key = signer.public_key();
  const std::string envelope = signer.envelope(bytes);
  use(Verify(envelope, signer_key, kDevice, kNow));
  use(VerifyOrder(envelope, signer_key, kDevice, kNow));
#endif
  (void)ValidPublicKey(bytes);
  (void)KeyBody(bytes);
  (void)DecodeBase64(bytes);
  (void)DecodeHex(bytes);
  (void)ValidImageReference(bytes);
  return 0;
}
