// Bringing a model file in place: resume a partial download, fetch the rest over HTTPS while
// computing its SHA-256, compare the digest with the order and rename the file into place.
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/modelhost/item.h"
#include "agent/models/http.h"

namespace corvella_agent::modelhost {
namespace {

using common::fail;
using Clock = std::chrono::steady_clock;

constexpr size_t kBuffer = 262'144;

const char* const kNotUsable = "the model's address is not usable";
const char* const kNotDownloaded = "the model could not be downloaded";
const char* const kNotWritten = "the model file could not be written";
const char* const kTooLarge = "the download is larger than the file that was ordered; it was deleted";
const char* const kDiskFull = "the model file could not be written: the disk may be full";
const char* const kStopped = "the download stopped before the end; ask again to go on from there";
const char* const kUnreadable = "the downloaded file could not be read";
const char* const kMismatch = "the downloaded file is not the one that was ordered; it was deleted";
const char* const kNotPlaced = "the model file could not be put in place";

class Sha256 {
 public:
  Sha256() { reset(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_ = EVP_MD_CTX_new();
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Feeds the first `length` bytes of a file (all of it when length < 0) to the digest, checking the
// context before every read so that a pause or removal stops it within one read.
common::Status digest_file(const std::string& path, int64_t length, Sha256& sha, const common::ContextPtr& ctx) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(kUnreadable);
  std::vector<char> buf(kBuffer);
  int64_t left = length;
  while (length < 0 || left > 0) {
    if (ctx->done()) return fail(kUnreadable);
    size_t want = length < 0 ? buf.size() : static_cast<size_t>(std::min<int64_t>(left, buf.size()));
    ssize_t n = ::read(f.fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(kUnreadable);
    if (n == 0) {
      if (length < 0) break;
      return fail(kUnreadable);  // shorter than it was a moment ago
    }
    sha.update(buf.data(), static_cast<size_t>(n));
    left -= n;
  }
  return {};
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

common::Status Host::fetch(const common::ContextPtr& ctx, const ItemPtr& item) {
  set(item, "downloading", "");
  Spec spec;
  {
    std::lock_guard lock(mu_);
    spec = item->spec;
  }
  const std::string target = model_file(spec.name);
  const std::string part = target + ".part";

  int64_t start = 0;
  struct stat st{};
  if (::stat(part.c_str(), &st) != 0 || st.st_size > spec.size_bytes) {
    ::unlink(part.c_str());
  } else {
    start = st.st_size;
  }

  Sha256 sha;
  bool hashed = false;  // the digest already covers the whole partial file
  if (start < spec.size_bytes) {
    // The bytes already on disk go into the digest first; the rest are digested as they arrive.
    if (start > 0) {
      if (auto ok = digest_file(part, start, sha, ctx); !ok) return ok;
    }

    models::http::Request req;
    req.url = spec.url;
    req.range_from = start > 0 ? std::optional<int64_t>(start) : std::nullopt;
    req.max_redirects = 4;
    req.https_only = true;
    req.ca_file = config_.ca_file;
    req.low_speed_time = config_.timing.low_speed_time;
    req.low_speed_bytes = config_.timing.low_speed_bytes;
    req.buffer_size = kBuffer;

    std::optional<common::Error> failure;
    Fd out;
    int64_t total = 0;
    auto last_signal = Clock::now();
    models::http::Handlers handlers;
    handlers.on_head = [&](const models::http::Head& head) {
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
      if (head.status == 206 && start > 0) {
        flags |= O_APPEND;
        total = start;
      } else if (head.status == 200) {
        flags |= O_TRUNC;
        total = 0;
        sha.reset();
      } else {
        failure = common::Error(std::string(kNotDownloaded) + " (the store answered " + std::to_string(head.status) + ")");
        return false;
      }
      out.fd = ::open(part.c_str(), flags, 0600);
      if (out.fd < 0) {
        failure = common::Error(kNotWritten);
        return false;
      }
      return true;
    };
    handlers.on_data = [&](std::string_view piece) {
      total += static_cast<int64_t>(piece.size());
      if (total > spec.size_bytes) {
        ::unlink(part.c_str());
        failure = common::Error(kTooLarge);
        return false;
      }
      if (!write_all(out.fd, piece.data(), piece.size())) {
        failure = common::Error(kDiskFull);
        return false;
      }
      sha.update(piece.data(), piece.size());
      {
        std::lock_guard lock(mu_);
        item->done = total;
      }
      auto now = Clock::now();
      if (now - last_signal >= config_.timing.progress) {
        last_signal = now;
        changes_.signal();
      }
      return true;
    };
    auto outcome = models::http::perform(req, ctx, handlers);
    if (failure) return std::unexpected(*failure);
    if (outcome.end == models::http::End::bad_request) return fail(kNotUsable);
    if (!outcome.got_head) return fail(kNotDownloaded);
    if (outcome.end != models::http::End::complete || total != spec.size_bytes) return fail(kStopped);
    hashed = true;
  }

  set(item, "verifying", "");
  if (!hashed) {
    if (auto ok = digest_file(part, -1, sha, ctx); !ok) return ok;
  }
  if (sha.hex() != spec.sha256) {
    ::unlink(part.c_str());
    return fail(kMismatch);
  }
  if (::rename(part.c_str(), target.c_str()) != 0) return fail(kNotPlaced);
  return {};
}

}  // namespace corvella_agent::modelhost
