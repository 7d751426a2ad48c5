#include "agent/report/report.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <cxxabi.h>
#include <dlfcn.h>
#include <typeinfo>
#include <execinfo.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "agent/common/log.h"
#include "agent/common/text.h"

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
  out = common::valid_utf8(out);
  return std::string(common::cut_utf8(out, kTextLimit));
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

namespace {

// Where the last exception of this thread was thrown, as the throw hook of the program recorded
// it. Plain data, so the hook neither allocates nor runs a constructor for it.
struct ThrowSite {
  void* frames[kStackFrames];
  int count;
  const std::type_info* type;
};
thread_local ThrowSite t_thrown{};

#ifdef CORVELLA_HAVE_LIBBACKTRACE
// The unwinder's own symbolizer (libbacktrace, shipped with GCC): function names, files and lines
// from the debug information, names from the symbol table where there is none.
extern "C" {
struct backtrace_state;
using backtrace_error_callback = void (*)(void* data, const char* msg, int errnum);
using backtrace_full_callback = int (*)(void* data, uintptr_t pc, const char* filename, int lineno,
                                        const char* function);
using backtrace_syminfo_callback = void (*)(void* data, uintptr_t pc, const char* symname, uintptr_t symval,
                                            uintptr_t symsize);
backtrace_state* backtrace_create_state(const char* filename, int threaded, backtrace_error_callback error_callback,
                                        void* data);
int backtrace_pcinfo(backtrace_state* state, uintptr_t pc, backtrace_full_callback callback,
                     backtrace_error_callback error_callback, void* data);
int backtrace_syminfo(backtrace_state* state, uintptr_t addr, backtrace_syminfo_callback callback,
                      backtrace_error_callback error_callback, void* data);
}

void ignore_error(void*, const char*, int) {}

backtrace_state* symbolizer() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, ignore_error, nullptr);
  return state;
}
#endif

std::string demangled(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && plain ? plain : name;
  std::free(plain);
  return out;
}

std::string hex_address(uintptr_t pc) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%zx", static_cast<size_t>(pc));
  return buf;
}

// One frame a line: "function at file:line" where the debug information tells, else the name and
// offset from the symbol tables, else the module and address. `pc` is a return address except in
// the first frame, so the call itself is looked up.
std::string describe(uintptr_t pc, bool first) {
  uintptr_t at = first ? pc : pc - 1;
  std::string out;
#ifdef CORVELLA_HAVE_LIBBACKTRACE
  if (auto* state = symbolizer()) {
    // An inlined call gives several lines for one address, innermost first.
    backtrace_pcinfo(
        state, at,
        [](void* data, uintptr_t, const char* file, int line, const char* function) {
          if (!function) return 0;
          auto& o = *static_cast<std::string*>(data);
          o += demangled(function);
          if (file) o += " at " + std::string(file) + ":" + std::to_string(line);
          o += '\n';
          return 0;
        },
        ignore_error, &out);
    if (!out.empty()) return out;
    backtrace_syminfo(
        state, at,
        [](void* data, uintptr_t pc, const char* name, uintptr_t value, uintptr_t) {
          if (name) *static_cast<std::string*>(data) = demangled(name) + "+" + hex_address(pc - value);
        },
        ignore_error, &out);
    if (!out.empty()) return out + '\n';
  }
#endif
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(at), &info) && info.dli_fname) {
    if (info.dli_sname) return demangled(info.dli_sname) + " (" + info.dli_fname + ")\n";
    return std::string(info.dli_fname) + " [" + hex_address(pc) + "]\n";
  }
  return hex_address(pc) + '\n';
}

std::string describe_all(void* const* frames, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += describe(reinterpret_cast<uintptr_t>(frames[i]), i == 0);
  return out;
}

}  // namespace

void note_throw(const std::type_info* type) noexcept {
  t_thrown.count = ::backtrace(t_thrown.frames, kStackFrames);
  t_thrown.type = type;
}

std::string stack_trace() {
  void* frames[kStackFrames];
  int n = ::backtrace(frames, kStackFrames);
  return n > 1 ? describe_all(frames + 1, n - 1) : std::string();  // frame 0 is this function
}

std::string thrown_stack_trace() {
  // The recorded throw is the one being handled when its type is: a rethrow keeps the site of
  // the first throw.
  const std::type_info* handled = abi::__cxa_current_exception_type();
  if (handled && t_thrown.count > 2 && t_thrown.type && *t_thrown.type == *handled)
    return describe_all(t_thrown.frames + 2, t_thrown.count - 2);  // the recorder and the hook
  return stack_trace();
}

namespace {
std::mutex g_process_mu;
std::shared_ptr<Reporter> g_process;  // guarded by g_process_mu
}  // namespace

void set_process_reporter(std::shared_ptr<Reporter> reporter) {
  std::lock_guard lock(g_process_mu);
  g_process = std::move(reporter);
}

std::shared_ptr<Reporter> process_reporter() {
  std::lock_guard lock(g_process_mu);
  return g_process;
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
  reporter->Fatal(where, fault, thrown_stack_trace());
}

}  // namespace corvella_agent::report
