#include "agent/report/report.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <cxxabi.h>
#include <execinfo.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "agent/common/log.h"

namespace corvella_agent::report {
namespace {

constexpr const char* kNotDsn = "the error-report address is not a DSN";
constexpr const char* kNotHttps = "the error-report address must be https";
// The Sentry platform word for programs built to machine code.
constexpr const char* kPlatform = "native";

std::string hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string event_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;  // the id only needs to be new: a failing random source drops nothing
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  return hex(b, sizeof b);
}

std::string now_utc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Compact, keys in ascending order (nlohmann::json keeps objects sorted); bytes that are not
// UTF-8 (none are left in scrubbed texts) become U+FFFD instead of making the report unsendable.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `text` with every byte that does not belong to a UTF-8 character replaced by U+FFFD, so that a
// text keeps its length limit once it is written as JSON.
std::string valid_utf8(std::string_view text) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = at(i);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) n = 1, cp = c;
    else if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    bool ok = n > 0 && i + n <= text.size();
    for (size_t k = 1; ok && k < n; ++k) {
      ok = (at(i + k) & 0xC0) == 0x80;
      cp = (cp << 6) | (at(i + k) & 0x3F);
    }
    ok = ok && !(n == 3 && cp < 0x800) && !(n == 4 && cp < 0x10000) && cp <= 0x10FFFF &&
         !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// At most `limit` bytes of `text`, ending before a character that would be split.
std::string_view cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t n = limit;
  // Step back over at most three continuation bytes to the first byte of the cut character.
  for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++i) --n;
  if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n = limit;  // not UTF-8 here anyway
  return text.substr(0, n);
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct UrlParts {
  std::string scheme, user, host, port, path;
};

std::optional<UrlParts> parse_url(std::string_view text) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::string s(text);
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    UrlParts p;
    auto get = [&](CURLUPart part, std::string& into, unsigned flags) {
      char* v = nullptr;
      if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) into = v;
      curl_free(v);
    };
    get(CURLUPART_SCHEME, p.scheme, 0);
    get(CURLUPART_USER, p.user, CURLU_URLDECODE);
    get(CURLUPART_HOST, p.host, 0);
    get(CURLUPART_PORT, p.port, 0);
    get(CURLUPART_PATH, p.path, 0);
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::string address_from_environment() {
  const char* v = std::getenv("CORVELLA_SENTRY_DSN");
  if (!v || std::string_view(v) == "off") return "";
  return v;
}

common::Result<std::shared_ptr<Reporter>> Reporter::New(std::string_view dsn, std::string release,
                                                        std::map<std::string, std::string> tags,
                                                        std::vector<std::string> secrets) {
  if (dsn.empty()) return std::shared_ptr<Reporter>();
  auto url = parse_url(dsn);
  if (!url || url->user.empty() || url->host.empty()) return common::fail(kNotDsn);
  std::string_view project = url->path;
  while (!project.empty() && project.front() == '/') project.remove_prefix(1);
  while (!project.empty() && project.back() == '/') project.remove_suffix(1);
  if (project.empty()) return common::fail(kNotDsn);
  bool loopback = url->host == "127.0.0.1" || url->host == "localhost";
  if (!(url->scheme == "https" || (url->scheme == "http" && loopback)))
    return common::fail(kNotHttps);

  std::shared_ptr<Reporter> r(new Reporter());
  std::string host = url->host;
  if (!url->port.empty()) host += ":" + url->port;
  r->endpoint_ = url->scheme + "://" + host + "/api/" + std::string(project) + "/envelope/";
  r->key_ = url->user;
  r->release_ = std::move(release);
  r->tags_ = std::move(tags);
  for (auto& s : secrets)
    if (s.size() > 7) r->secrets_.push_back(std::move(s));
  return r;
}

std::string Reporter::scrub(std::string_view text) const {
  std::string out(text);
  for (auto& secret : secrets_) out = common::scrub(out, secret, "[removed]");
  out = valid_utf8(out);
  return std::string(cut(out, kTextLimit));
}

void Reporter::Error(std::string_view where, const common::Error& err) {
  send("error", where, err.text, std::nullopt);
}

void Reporter::Fatal(std::string_view where, std::string_view fault, std::string_view stack) {
  send("fatal", where, fault, stack);
}

void Reporter::send(std::string_view level, std::string_view where, std::string_view message,
                    std::optional<std::string_view> stack) {
  {
    std::lock_guard lock(mu_);
    if (sent_ >= kReportLimit) return;
    ++sent_;  // counts even when the delivery fails
  }
  try {
    const std::string id = event_id();
    const std::string when = now_utc();

    nlohmann::json tags = {{"arch", "amd64"}, {"os", "linux"}, {"where", std::string(where)}};
    for (auto& [k, v] : tags_) tags[k] = scrub(v);
    std::string formatted(where);
    formatted += ": ";
    formatted += message;
    nlohmann::json event = {
        {"event_id", id},
        {"level", std::string(level)},
        {"logger", "corvella-agent"},
        {"message", {{"formatted", scrub(formatted)}}},
        {"platform", kPlatform},
        {"release", release_},
        {"server_name", "agent"},
        {"tags", tags},
        {"timestamp", when},
    };
    if (stack) event["extra"] = {{"stack", scrub(*stack)}};
    const std::string payload = dump(event);
    const std::string envelope = dump({{"event_id", id}, {"sent_at", when}}) + "\n" +
                                 dump({{"length", payload.size()}, {"type", "event"}}) + "\n" +
                                 payload;

    CURL* c = curl_easy_init();
    if (!c) return;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-sentry-envelope");
    std::string auth = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=corvella-agent/" +
                       release_ + ", sentry_key=" + key_;
    headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(c, CURLOPT_URL, endpoint_.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, envelope.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(c, CURLOPT_USERAGENT, ("corvella-agent/" + release_).c_str());
    curl_easy_perform(c);  // the answer and any failure are ignored; nothing is retried
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
  } catch (...) {
    // A report that cannot be built is dropped; the caller goes on.
  }
}

std::string stack_trace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    std::string line = names ? names[i] : "?";
    // "binary(mangled+0x12) [0x...]": the mangled name made readable where possible.
    size_t open = line.find('('), plus = line.find('+', open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && plain) line.replace(open + 1, mangled.size(), plain);
      std::free(plain);
    }
    out += line;
    out += '\n';
  }
  std::free(names);
  return out;
}

void report_crash(Reporter* reporter, std::string_view where) {
  if (!reporter) return;
  std::string fault = "an unknown fault";
  try {
    throw;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (const common::Error& e) {
    fault = e.text;
  } catch (...) {
  }
  reporter->Fatal(where, fault, stack_trace());
}

}  // namespace corvella_agent::report
