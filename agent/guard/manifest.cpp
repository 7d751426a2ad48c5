#include "agent/guard/manifest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/common/text.h"
#include "agent/guard/json.h"

namespace corvella_agent::guard {
namespace {

using json::Value;

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return lower_alnum(c) || (c >= 'A' && c <= 'Z'); }
bool hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "^[A-Za-z0-9_][A-Za-z0-9_.-]{0,80}$"
bool name_part(std::string_view s) {
  if (s.empty() || s.size() > 81) return false;
  if (!(alnum(s[0]) || s[0] == '_')) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool hex_run(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), hex_lower);
}

// ---- reading the documents -------------------------------------------------------------------

// Calls `field(key, value)` for each member in document order; a repeated key thus counts with its
// last value. A JSON null leaves the target as it is.
template <class F>
Status members(const Value& v, F&& field) {
  if (v.is_null()) return {};
  if (v.kind != Value::Kind::Object) return common::fail("expected an object");
  for (auto& [key, value] : v.members)
    if (auto st = field(key, value); !st) return st;
  return {};
}

template <class T, class F>
Status list_of(const Value& v, std::vector<T>& out, F&& one) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (v.kind != Value::Kind::Array) return common::fail("expected a list");
  std::vector<T> items(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i)
    if (auto st = one(v.items[i], items[i]); !st) return st;
  out = std::move(items);
  return {};
}

template <class T, class F>
Status optional_of(const Value& v, std::optional<T>& out, F&& one) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!out) out.emplace();
  return one(v, *out);
}

#define FIELD(name, target)              \
  if (json::key_equal(key, name)) {      \
    return json::read(value, target);    \
  }

Status read_file_entry(const Value& v, File& f) {
  return members(v, [&](const std::string& key, const Value& value) -> Status {
    FIELD("name", f.Name)
    FIELD("sha256", f.SHA256)
    FIELD("size", f.Size)
    return {};
  });
}

Status read_data_entry(const Value& v, DataFile& f) {
  return members(v, [&](const std::string& key, const Value& value) -> Status {
    FIELD("path", f.Path)
    FIELD("sha256", f.SHA256)
    FIELD("size", f.Size)
    return {};
  });
}

Status read_limits(const Value& v, Limits& l) {
  return members(v, [&](const std::string& key, const Value& value) -> Status {
    FIELD("max_seconds", l.MaxSeconds)
    FIELD("mem_mb", l.MemMB)
    FIELD("network", l.Network)
    FIELD("cpu_cores", l.CPUCores)
    FIELD("disk_mb", l.DiskMB)
    return {};
  });
}

Status read_image(const Value& v, Image& i) {
  return members(v, [&](const std::string& key, const Value& value) -> Status {
    FIELD("reference", i.Reference)
    FIELD("digest", i.Digest)
    return {};
  });
}

Status read_volume(const Value& v, Volume& vol) {
  return members(v, [&](const std::string& key, const Value& value) -> Status {
    FIELD("id", vol.ID)
    FIELD("name", vol.Name)
    FIELD("size_mb", vol.SizeMB)
    return {};
  });
}

Status read_screening(const Value& v, Screening& s) {
  return members(v, [&](const std::string& key, const Value& value) -> Status {
    FIELD("verdict", s.Verdict)
    FIELD("rules_version", s.RulesVersion)
    FIELD("model_version", s.ModelVersion)
    return {};
  });
}

Status read_envelope(const Value& v, Envelope& e) {
  return members(v, [&](const std::string& key, const Value& value) -> Status {
    FIELD("payload", e.Payload)
    FIELD("sig", e.Sig)
    FIELD("key_id", e.KeyID)
    return {};
  });
}

Status read_manifest(const Value& v, Manifest& m) {
  return members(v, [&](const std::string& key, const Value& value) -> Status {
    FIELD("v", m.V)
    FIELD("job_id", m.JobID)
    FIELD("lease_id", m.LeaseID)
    FIELD("device_id", m.DeviceID)
    FIELD("issued_at", m.IssuedAt)
    FIELD("expires_at", m.ExpiresAt)
    FIELD("entry", m.Entry)
    FIELD("isolation", m.Isolation)
    if (json::key_equal(key, "files")) return list_of(value, m.Files, read_file_entry);
    if (json::key_equal(key, "data")) return list_of(value, m.Data, read_data_entry);
    if (json::key_equal(key, "screening")) return read_screening(value, m.Screening);
    if (json::key_equal(key, "limits")) return read_limits(value, m.Limits);
    if (json::key_equal(key, "image")) return optional_of(value, m.Image, read_image);
    if (json::key_equal(key, "volumes")) return list_of(value, m.Volumes, read_volume);
    return {};
  });
}

Status read_order(const Value& v, Order& o) {
  return members(v, [&](const std::string& key, const Value& value) -> Status {
    FIELD("v", o.V)
    FIELD("order", o.OrderKind)
    FIELD("device_id", o.DeviceID)
    FIELD("issued_at", o.IssuedAt)
    FIELD("expires_at", o.ExpiresAt)
    FIELD("volume_id", o.VolumeID)
    FIELD("session_id", o.SessionID)
    FIELD("lease_id", o.LeaseID)
    FIELD("kind", o.Kind)
    FIELD("isolation", o.Isolation)
    FIELD("session_expires_at", o.SessionExpiresAt)
    if (json::key_equal(key, "image")) return optional_of(value, o.Image, read_image);
    if (json::key_equal(key, "volumes")) return list_of(value, o.Volumes, read_volume);
    if (json::key_equal(key, "limits")) return read_limits(value, o.Limits);
    if (json::key_equal(key, "ssh"))
      return optional_of(value, o.SSH, [](const Value& v, SSHKey& k) {
        return members(v, [&](const std::string& key, const Value& value) -> Status {
          FIELD("public_key", k.PublicKey)
          return {};
        });
      });
    if (json::key_equal(key, "notebook"))
      return optional_of(value, o.Notebook, [](const Value& v, Notebook& n) {
        return members(v, [&](const std::string& key, const Value& value) -> Status {
          FIELD("base_url", n.BaseURL)
          return {};
        });
      });
    return {};
  });
}

#undef FIELD

template <class T, class R>
common::Result<T> read_document(std::string_view text, R&& reader) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  T out;
  if (auto st = reader(*v, out); !st) return std::unexpected(st.error());
  return out;
}

// ---- signature ---------------------------------------------------------------------------------

bool ed25519_verify(std::string_view key, std::string_view msg, std::string_view sig) {
  if (key.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// Steps shared by manifests and orders: read the envelope, decode, verify. Gives the payload bytes.
common::Result<std::string> open_envelope(std::string_view envelope, std::string_view key) {
  auto env = read_document<Envelope>(envelope, read_envelope);
  if (!env) return common::fail(std::string(kMalformed));
  auto payload = DecodeBase64(env->Payload);
  if (!payload || payload->empty()) return common::fail(std::string(kMalformed));
  auto sig = DecodeBase64(env->Sig);
  if (!sig) return common::fail(std::string(kMalformed));
  if (key.size() != 32 || !ed25519_verify(key, *payload, *sig))
    return common::fail(std::string(kNotSigned));
  return std::move(*payload);
}

// Whole seconds since 1970, rounded down.
int64_t seconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// ---- SSH keys ----------------------------------------------------------------------------------

const std::set<std::string, std::less<>>& key_types() {
  static const std::set<std::string, std::less<>> types = {
      "ssh-ed25519", "ssh-rsa", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"};
  return types;
}

// Length in bytes of a Unicode white-space character at the start of `s`, or 0.
size_t space_at(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  static constexpr std::string_view wide[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : wide)
    if (s.starts_with(w)) return w.size();
  // U+2000 to U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = space_at(s.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Reads one SSH string (4-byte big-endian length, then the bytes) from the front of `blob`.
std::optional<std::string_view> ssh_string(std::string_view& blob) {
  if (blob.size() < 4) return std::nullopt;
  uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
               (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  if (blob.size() - 4 < n) return std::nullopt;
  std::string_view out = blob.substr(4, n);
  blob.remove_prefix(4 + n);
  return out;
}

}  // namespace

// ---- patterns ----------------------------------------------------------------------------------

bool ValidFileName(std::string_view s) { return name_part(s); }

bool ValidDigestHex(std::string_view s) { return hex_run(s, 64); }

bool ValidDataPath(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  return name_part(s.substr(0, slash)) && name_part(s.substr(slash + 1));
}

bool ValidImageReference(std::string_view s) {
  // host: [a-z0-9]([a-z0-9.-]{0,253}[a-z0-9])?
  size_t end = s.find_first_of(":/");
  if (end == std::string_view::npos) return false;
  std::string_view host = s.substr(0, end);
  if (host.empty() || host.size() > 255 || !lower_alnum(host.front()) || !lower_alnum(host.back()))
    return false;
  for (char c : host)
    if (!lower_alnum(c) && c != '.' && c != '-') return false;
  std::string_view rest = s.substr(end);
  // (:[0-9]{1,5})?
  if (rest.front() == ':') {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view port = rest.substr(1, slash - 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
    rest = rest.substr(slash);
  }
  // (/[a-z0-9]+([._-][a-z0-9]+)*){1,8}
  int parts = 0;
  while (!rest.empty()) {
    if (rest.front() != '/') return false;
    rest.remove_prefix(1);
    size_t next = rest.find('/');
    std::string_view part = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
    if (part.empty() || !lower_alnum(part.front()) || !lower_alnum(part.back())) return false;
    for (size_t i = 0; i < part.size(); ++i) {
      char c = part[i];
      if (lower_alnum(c)) continue;
      if ((c == '.' || c == '_' || c == '-') && lower_alnum(part[i + 1])) continue;
      return false;
    }
    if (++parts > 8) return false;
    if (next != std::string_view::npos && rest.empty()) return false;
  }
  return parts >= 1;
}

bool ValidImageDigest(std::string_view s) {
  return s.starts_with("sha256:") && hex_run(s.substr(7), 64);
}

bool ValidVolumeName(std::string_view s) {
  if (s.empty() || s.size() > 40 || !lower_alnum(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return lower_alnum(c) || c == '_' || c == '-'; });
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex_lower(s[i])) return false;
  }
  return true;
}

bool ValidID(std::string_view s) {
  return !s.empty() && s.size() <= 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return alnum(c) || c == '-'; });
}

namespace {
// "^/nb/<uuid>/$"
bool notebook_base(std::string_view s) {
  return s.size() == 4 + 36 + 1 && s.starts_with("/nb/") && s.ends_with("/") &&
         IsUUID(s.substr(4, 36));
}
}  // namespace

// ---- base64 and hex ----------------------------------------------------------------------------

std::optional<std::string> DecodeBase64(std::string_view text) {
  static const std::array<int8_t, 256> table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only in the last quantum, only at its end, at most two.
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Bits beyond the data in a padded quantum must be zero (canonical form).
    if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

std::optional<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// ---- documents ---------------------------------------------------------------------------------

std::string Manifest::Tier() const { return Isolation.empty() ? "sandbox" : Isolation; }
std::string Order::Tier() const { return Isolation.empty() ? "sandbox" : Isolation; }

bool terms(const Limits& l, std::string_view isolation, const std::optional<Image>& image,
           const std::vector<Volume>& volumes) {
  if (l.CPUCores < 0 || l.CPUCores > 4096 || l.DiskMB < 0 || l.MemMB < 0) return false;
  if (isolation.empty() || isolation == "sandbox") {
    if (image) return false;
  } else if (isolation == "container") {
    if (!image) return false;
  } else if (isolation != "vm") {
    return false;
  }
  if (image && (!ValidImageReference(image->Reference) || !ValidImageDigest(image->Digest)))
    return false;
  if (volumes.size() > 4) return false;
  std::set<std::string_view> names;
  for (auto& v : volumes) {
    if (!IsUUID(v.ID) || !ValidVolumeName(v.Name) || v.SizeMB < 1) return false;
    if (!names.insert(v.Name).second) return false;
  }
  return true;
}

Status Manifest::check() const {
  auto refuse = [] { return common::fail(std::string(kNotAllowed)); };
  // The job id becomes part of a unit name and of the job's environment.
  if (!ValidID(JobID))
    return std::unexpected(Error::wrap(kNotAllowed, "the job id " + common::quote(JobID) +
                                                        " is not 1 to 64 letters, digits or '-'"));
  if (Files.empty() || Limits.MaxSeconds <= 0 || Limits.MemMB <= 0) return refuse();
  std::set<std::string_view> names;
  bool entry_listed = false;
  for (auto& f : Files) {
    if (!ValidFileName(f.Name) || !ValidDigestHex(f.SHA256) || f.Size < 0) return refuse();
    if (!names.insert(f.Name).second) return refuse();
    if (f.Name == Entry) entry_listed = true;
  }
  if (!entry_listed) return refuse();
  std::set<std::string_view> paths;
  for (auto& d : Data) {
    if (!ValidDataPath(d.Path) || !ValidDigestHex(d.SHA256) || d.Size < 1) return refuse();
    if (!paths.insert(d.Path).second) return refuse();
  }
  if (V == 1 && (Limits.CPUCores != 0 || Limits.DiskMB != 0 || !Isolation.empty() || Image ||
                 !Volumes.empty()))
    return refuse();
  if (!terms(Limits, Isolation, Image, Volumes)) return refuse();
  return {};
}

bool Order::allowed(int64_t now) const {
  if (OrderKind == "access") {
    if (!IsUUID(SessionID) || !IsUUID(LeaseID)) return false;
    if (now >= SessionExpiresAt) return false;
    if (!terms(Limits, Isolation, Image, Volumes)) return false;
    if (Kind == "ssh") return SSH && ValidPublicKey(SSH->PublicKey).has_value();
    if (Kind == "terminal") return Limits.MemMB > 0;
    if (Kind == "notebook")
      return Limits.MemMB > 0 && Notebook && notebook_base(Notebook->BaseURL) &&
             Notebook->BaseURL.find(SessionID) != std::string::npos;
    return false;
  }
  if (OrderKind == "volume_delete") return IsUUID(VolumeID);
  return false;
}

common::Result<Manifest> Verify(std::string_view envelope, std::string_view key, std::string_view device_id,
                        Clock::time_point now) {
  auto payload = open_envelope(envelope, key);
  if (!payload) return std::unexpected(payload.error());
  return ReadManifest(*payload, device_id, now);
}

common::Result<Manifest> ReadManifest(std::string_view payload, std::string_view device_id,
                                      Clock::time_point now) {
  auto m = read_document<Manifest>(payload, read_manifest);
  if (!m) return common::fail(std::string(kMalformed));
  if (m->V != 1 && m->V != 2) return common::fail(std::string(kMalformed));
  if (seconds(now) >= m->ExpiresAt) return common::fail(std::string(kExpired));
  if (device_id.empty() || device_id != m->DeviceID) return common::fail(std::string(kOtherDevice));
  if (m->Screening.Verdict != "pass" && m->Screening.Verdict != "approved")
    return common::fail(std::string(kNotScreened));
  if (auto st = m->check(); !st) return std::unexpected(st.error());
  return std::move(*m);
}

common::Result<Order> VerifyOrder(std::string_view envelope, std::string_view key, std::string_view device_id,
                          Clock::time_point now) {
  auto payload = open_envelope(envelope, key);
  if (!payload) return std::unexpected(payload.error());
  return ReadOrder(*payload, device_id, now);
}

common::Result<Order> ReadOrder(std::string_view payload, std::string_view device_id, Clock::time_point now) {
  auto o = read_document<Order>(payload, read_order);
  if (!o || o->V != 1) return common::fail(std::string(kMalformed));
  if (device_id.empty() || device_id != o->DeviceID) return common::fail(std::string(kOtherDevice));
  if (seconds(now) >= o->ExpiresAt) return common::fail(std::string(kExpired));
  if (!o->allowed(seconds(now))) return common::fail(std::string(kOrderNotAllowed));
  return std::move(*o);
}

// ---- SSH keys ----------------------------------------------------------------------------------

Status ValidPublicKey(std::string_view key) {
  auto refuse = [] { return common::fail(std::string(kBadPublicKey)); };
  if (key.empty() || key.size() > 8000) return refuse();
  for (char ch : key) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 32 || c == '"' || c == '\'' || c == '\\' || c == 127) return refuse();
  }
  auto f = fields(key);
  if (f.size() < 2 || !key_types().contains(f[0])) return refuse();
  auto blob = DecodeBase64(f[1]);
  if (!blob) return refuse();
  std::string_view rest = *blob;
  auto type = ssh_string(rest);
  if (!type || *type != f[0]) return refuse();
  if (f[0] == "ssh-rsa") {
    auto e = ssh_string(rest);
    auto n = e ? ssh_string(rest) : std::nullopt;
    if (!n) return refuse();
    std::string_view mod = *n;
    while (!mod.empty() && mod.front() == '\0') mod.remove_prefix(1);
    if (mod.size() < 256) return refuse();
  }
  return {};
}

std::string KeyBody(std::string_view key) {
  auto f = fields(key);
  if (f.size() < 2) return {};
  return std::string(f[0]) + " " + std::string(f[1]);
}

// ---- files -------------------------------------------------------------------------------------

common::Result<std::string> hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return common::fail("open " + path + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string msg = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return common::fail(msg);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

Status CheckFiles(const std::string& dir, const Manifest& m) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::unexpected(Error::wrap(kFilesDiffer, "open " + dir + ": " + std::strerror(errno)));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0)
    return std::unexpected(Error::wrap(kFilesDiffer, "read " + dir + ": " + std::strerror(read_errno)));
  std::sort(names.begin(), names.end());

  std::map<std::string, const File*, std::less<>> index;
  for (auto& f : m.Files) index.emplace(f.Name, &f);
  for (auto& name : names) {
    auto it = index.find(name);
    if (it == index.end()) return std::unexpected(Error::wrap(kFilesDiffer, "unexpected " + common::quote(name)));
    std::string path = dir + "/" + name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(Error::wrap(kFilesDiffer, common::quote(name) + " is not an ordinary file"));
    if (st.st_size != it->second->Size)
      return std::unexpected(Error::wrap(
          kFilesDiffer, common::quote(name) + " has size " + std::to_string(st.st_size) +
                            ", manifest says " + std::to_string(it->second->Size)));
    auto sum = hashFile(path);
    if (!sum || *sum != it->second->SHA256)
      return std::unexpected(Error::wrap(kFilesDiffer, common::quote(name) + " has changed since screening"));
    index.erase(it);
  }
  if (!index.empty()) {
    // Name the first leftover in the manifest's order.
    for (auto& f : m.Files)
      if (index.contains(f.Name))
        return std::unexpected(Error::wrap(kFilesDiffer, common::quote(f.Name) + " is missing"));
  }
  return {};
}

}  // namespace corvella_agent::guard
