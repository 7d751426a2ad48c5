// Checking an update package against the update key.
//
// The key and the signature are texts of the signing tool (minisign), each given as the base64 of
// the whole file:
//   key file:        "untrusted comment: …" line, then the base64 of "Ed", the 8-byte key id and
//                    the 32-byte Ed25519 public key;
//   signature file:  "untrusted comment: …" line; the base64 of the algorithm ("Ed": the package
//                    itself is signed, "ED": its BLAKE2b-512 digest is), the key id and the 64-byte
//                    signature; "trusted comment: …" line; the base64 of the 64-byte signature of
//                    the package signature followed by the trusted comment's text.
// The trusted comment names the version the package was signed for as one "version:<version>"
// item among items separated by white space.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvella_desktop::update {

// Why a check failed, by kind: a text that is not base64 (or a signature that is not text) is
// `unreadable`; everything else that does not verify is `bad`.
enum class SignatureFailure { unreadable, bad };

// Verifies `package` against `signature` and `key` (both base64 as above). A version named in the
// trusted comment must be exactly `announced`; with `require_version`, one must be named.
[[nodiscard]] std::expected<void, SignatureFailure> verify_package(std::string_view package, std::string_view signature,
                                                                   std::string_view key, std::string_view announced,
                                                                   bool require_version);

// Standard base64 with padding (white space between the characters is skipped); none when `text`
// is not base64.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

}  // namespace corvella_desktop::update
