// Signed work from the service. Every job manifest and every order (an interactive session, the
// deletion of a volume) arrives wrapped in an envelope signed with the service's Ed25519 key; the
// agent acts on one only when the signature verifies against the pinned key over the exact payload
// bytes, the document is meant for this device, has not expired and asks only for what is allowed.
// `CheckFiles` then proves that a fetched code folder holds exactly the listed files.
//
// Everything here is stateless and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/common/error.h"

namespace corvella_agent::guard {

using common::Error;
using common::Status;

// Fixed errors (callers recognise them with `Error::is`).
inline constexpr std::string_view kMalformed = "manifest is malformed";
inline constexpr std::string_view kNotSigned = "manifest is not signed by the server";
inline constexpr std::string_view kExpired = "manifest has expired";
inline constexpr std::string_view kOtherDevice = "manifest is for another device";
inline constexpr std::string_view kNotScreened = "code has not passed screening";
inline constexpr std::string_view kNotAllowed = "manifest lists files or limits that are not allowed";
inline constexpr std::string_view kOrderNotAllowed =
    "order is malformed or asks for something that is not allowed";
inline constexpr std::string_view kBadPublicKey = "not an OpenSSH public key the agent would install";
inline constexpr std::string_view kFilesDiffer = "job files do not match the manifest";

struct Envelope {
  std::string Payload;  // standard base64 of the document's JSON bytes
  std::string Sig;      // standard base64 of the Ed25519 signature over the decoded payload
  std::string KeyID;    // not consulted: the pinned key is always the one used
};

struct File {
  std::string Name;
  std::string SHA256;
  int64_t Size = 0;
};

struct DataFile {
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;
};

struct Screening {
  std::string Verdict;
  std::string RulesVersion;
  std::string ModelVersion;
};

struct Limits {
  int64_t MaxSeconds = 0;
  int64_t MemMB = 0;
  bool Network = false;
  int64_t CPUCores = 0;
  int64_t DiskMB = 0;
};

struct Image {
  std::string Reference;
  std::string Digest;
  // The image as it is always named: reference "@" digest.
  [[nodiscard]] std::string Pinned() const { return Reference + "@" + Digest; }
};

struct Volume {
  std::string ID;
  std::string Name;
  int64_t SizeMB = 0;
};

struct Manifest {
  int64_t V = 0;
  std::string JobID;
  std::string LeaseID;
  std::string DeviceID;
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  std::string Entry;
  std::vector<File> Files;
  std::vector<DataFile> Data;
  guard::Screening Screening;
  guard::Limits Limits;
  std::string Isolation;
  std::optional<guard::Image> Image;
  std::vector<Volume> Volumes;

  // The isolation tier: `Isolation`, or "sandbox" when empty.
  [[nodiscard]] std::string Tier() const;
  // Shape and terms of the manifest; refusals give kNotAllowed.
  [[nodiscard]] Status check() const;
};

struct SSHKey {
  std::string PublicKey;
};

struct Notebook {
  std::string BaseURL;
};

struct Order {
  int64_t V = 0;
  std::string OrderKind;  // "access" or "volume_delete" (the document's "order" key)
  std::string DeviceID;
  int64_t IssuedAt = 0;
  int64_t ExpiresAt = 0;
  std::string VolumeID;
  std::string SessionID;
  std::string LeaseID;
  std::string Kind;  // "ssh", "terminal" or "notebook"
  std::string Isolation;
  std::optional<guard::Image> Image;
  std::vector<Volume> Volumes;
  guard::Limits Limits;
  int64_t SessionExpiresAt = 0;
  std::optional<SSHKey> SSH;
  std::optional<guard::Notebook> Notebook;

  [[nodiscard]] std::string Tier() const;
  // Whether the order asks only for what is allowed, at `now` (whole seconds since 1970).
  [[nodiscard]] bool allowed(int64_t now) const;
};

// `now` is the caller's reading of the system clock.
using Clock = std::chrono::system_clock;

// Verifies a job envelope with the raw 32-byte key for device `device_id`.
[[nodiscard]] common::Result<Manifest> Verify(std::string_view envelope, std::string_view key,
                                      std::string_view device_id, Clock::time_point now);
// Verifies an order envelope (session or volume deletion).
[[nodiscard]] common::Result<Order> VerifyOrder(std::string_view envelope, std::string_view key,
                                        std::string_view device_id, Clock::time_point now);
// The steps after the signature: the document's JSON bytes (the decoded payload of an envelope
// whose signature has verified) read and checked as `Verify` and `VerifyOrder` do.
[[nodiscard]] common::Result<Manifest> ReadManifest(std::string_view payload, std::string_view device_id,
                                                    Clock::time_point now);
[[nodiscard]] common::Result<Order> ReadOrder(std::string_view payload, std::string_view device_id,
                                              Clock::time_point now);

// Limits, tier, image and volumes that a manifest or an access order may ask for.
[[nodiscard]] bool terms(const Limits& limits, std::string_view isolation,
                         const std::optional<Image>& image, const std::vector<Volume>& volumes);

// The identifier form the service gives volumes, sessions and leases (lower-case UUID).
[[nodiscard]] bool IsUUID(std::string_view text);
// An id that may go into a unit name, a path or a command line: 1 to 64 ASCII letters, digits, '-'.
[[nodiscard]] bool ValidID(std::string_view text);

// Name patterns of the documents.
[[nodiscard]] bool ValidFileName(std::string_view text);
[[nodiscard]] bool ValidDigestHex(std::string_view text);
[[nodiscard]] bool ValidDataPath(std::string_view text);
[[nodiscard]] bool ValidImageReference(std::string_view text);
[[nodiscard]] bool ValidImageDigest(std::string_view text);
[[nodiscard]] bool ValidVolumeName(std::string_view text);

// A customer's OpenSSH public key, checked before it is written into a forced-command line.
[[nodiscard]] Status ValidPublicKey(std::string_view key);
// Type and base64 body of a key, without the comment; empty when it has fewer than two fields.
[[nodiscard]] std::string KeyBody(std::string_view key);

// Proves that `dir` holds exactly the manifest's files, byte for byte.
[[nodiscard]] Status CheckFiles(const std::string& dir, const Manifest& m);
// SHA-256 of a file's content as 64 lower-case hexadecimal digits.
[[nodiscard]] common::Result<std::string> hashFile(const std::string& path);

// Standard base64 (RFC 4648 alphabet, with padding); line breaks are skipped.
[[nodiscard]] std::optional<std::string> DecodeBase64(std::string_view text);
// Hexadecimal text to bytes (either case); none when it is not hex.
[[nodiscard]] std::optional<std::string> DecodeHex(std::string_view text);

}  // namespace corvella_agent::guard
