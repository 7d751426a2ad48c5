#include "desktop/src/report/report.h"

#include <curl/curl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/src/config/config.h"
#include "desktop/src/records/cursor.h"

namespace corvella_desktop::report {
namespace {

using json = nlohmann::json;

// Unicode White_Space: the length of the white-space character at `s[i]`, or 0.
size_t space_at(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') return 1;
  if (c < 0x80) return 0;
  auto is = [&](std::string_view seq) { return s.compare(i, seq.size(), seq) == 0; };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
      is("\xE2\x81\x9F") || is("\xE3\x80\x80"))
    return 3;
  if (s.size() >= i + 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char last = static_cast<unsigned char>(s[i + 2]);
    if (last >= 0x80 && last <= 0x8A) return 3;  // U+2000 .. U+200A
  }
  return 0;
}

// Full Unicode lower-casing of valid UTF-8.
std::string lower_text(std::string_view s) {
  if (s.empty()) return {};
  gchar* low = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(low ? low : "");
  g_free(low);
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The first `limit` Unicode scalar values of valid UTF-8 `s`.
std::string first_chars(std::string s, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) {
      s.resize(i);
      return s;
    }
    ++chars;
  }
  return s;
}

std::string hex16(uint64_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = digits[v & 15];
  return out;
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Keys {
  uint64_t k0 = 0, k1 = 0;
};

const Keys& process_keys() {
  static const Keys keys = [] {
    Keys k;
    uint64_t buf[2] = {0, 0};
    size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(buf);
    while (got < sizeof buf) {
      ssize_t n = getrandom(bytes + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    k.k0 = buf[0];
    k.k1 = buf[1];
    return k;
  }();
  return keys;
}

std::atomic<uint64_t> id_counter{0};

void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i, v >>= 8) out += static_cast<char>(v & 0xFF);
}

std::mutex slot_mu;
std::shared_ptr<Reporter> slot;

// Where the build's fetched dependencies and this program's own sources lie.
constexpr std::string_view dependency_marker = "/_deps/";
constexpr std::string_view project_marker = "/desktop/";

}  // namespace

std::vector<std::string> private_words(std::optional<std::string> home, std::string_view computer_name,
                                       std::string_view machine_name) {
  std::vector<std::string> words;
  auto add = [&](std::string_view w) {
    if (w.size() >= shortest_private_word) words.emplace_back(w);
  };
  if (home) add(*home);
  add(computer_name);
  add(machine_name);
  return words;
}

std::optional<std::string> home_folder() {
  const char* env = std::getenv("HOME");
  if (env && *env) return records::repair_utf8(env);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return records::repair_utf8(found->pw_dir);
  return std::nullopt;
}

Reporter::Reporter(Address address, bool enabled, std::vector<std::string> words, Sender sender)
    : address_(std::move(address)), private_words_(std::move(words)), sender_(std::move(sender)), enabled_(enabled) {
  for (const auto& w : private_words_) lower_words_.push_back(lower_text(records::repair_utf8(w)));
  if (!sender_) {
    sender_ = [](Outgoing out) {
      try {
        std::thread(send_report_blocking, std::move(out)).detach();
      } catch (...) {
        // No thread for the report: it is dropped; the program goes on.
      }
    };
  }
}

bool Reporter::set_reports_enabled(bool on) { return enabled_.exchange(on); }

std::string Reporter::scrub_text(std::string_view raw) const {
  std::string text = records::repair_utf8(raw);
  std::string_view s = text;
  std::string out;
  bool after_bearer = false;
  size_t start = 0;
  while (start < s.size()) {
    size_t i = start;
    size_t space = 0;
    while (i < s.size()) {
      space = space_at(s, i);
      if (space) break;
      ++i;
    }
    std::string_view word = s.substr(start, i - start);
    std::string_view tail = s.substr(i, space);
    std::string low = lower_text(word);
    bool has_bearer = contains(low, "bearer");
    if (has_bearer) {
      out += "[token]";
    } else if (!word.empty() && after_bearer) {
      out += "[token]";
    } else if (contains(low, device_token_prefix) || contains(low, service_token_prefix)) {
      out += "[token]";
    } else if (contains(word, "@")) {
      out += "[email]";
    } else if (std::any_of(lower_words_.begin(), lower_words_.end(),
                           [&](const std::string& w) { return !w.empty() && contains(low, w); })) {
      out += "[private]";
    } else {
      out += word;
    }
    out += tail;
    if (has_bearer) after_bearer = true;
    else if (!word.empty()) after_bearer = false;
    start = i + space;
  }
  return first_chars(std::move(out), text_limit);
}

void Reporter::send_report(std::string_view level, std::string_view place, std::string_view message) {
  if (!enabled_.load()) return;
  std::string where = scrub_text(place);
  std::string what = scrub_text(message);
  std::string fingerprint = std::string(level) + " " + where + " " + what;
  {
    std::lock_guard lock(mu_);
    if (std::find(fingerprints_.begin(), fingerprints_.end(), fingerprint) != fingerprints_.end()) return;
    fingerprints_.push_back(std::move(fingerprint));
  }
  if (count_.fetch_add(1) >= reports_per_run) return;

  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  unsigned __int128 nanos = 0;
  if (since.count() > 0) {
    auto secs = duration_cast<seconds>(since);
    nanos = static_cast<unsigned __int128>(secs.count()) * 1'000'000'000u +
            static_cast<uint64_t>(duration_cast<nanoseconds>(since - secs).count());
  }
  std::string event_id = hex16(event_id_half(nanos, 1)) + hex16(event_id_half(nanos, 2));
  auto again = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  uint64_t timestamp = again > 0 ? static_cast<uint64_t>(again) : 0;

  Outgoing out{address_.endpoint, auth_header(address_.key), build_envelope(event_id, level, where, what, timestamp)};
  sender_(std::move(out));
}

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) { return siphash(k0, k1, data, 1, 3); }

uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view data, int c_rounds, int d_rounds) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ull;
  uint64_t v1 = k1 ^ 0x646f72616e646f6dull;
  uint64_t v2 = k0 ^ 0x6c7967656e657261ull;
  uint64_t v3 = k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | static_cast<unsigned char>(data[i + static_cast<size_t>(b)]);
    v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) round();
    v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(n & 0xFF) << 56;
  for (size_t b = 0; i + b < n; ++b) last |= static_cast<uint64_t>(static_cast<unsigned char>(data[i + b])) << (8 * b);
  v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int r = 0; r < d_rounds; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t event_id_half(unsigned __int128 nanos, uint64_t half) {
  std::string input;
  put_le(input, static_cast<uint64_t>(nanos), 8);
  put_le(input, static_cast<uint64_t>(nanos >> 64), 8);
  put_le(input, half, 8);
  put_le(input, id_counter.fetch_add(1), 8);
  const Keys& k = process_keys();
  return siphash13(k.k0, k.k1, input);
}

std::string build_envelope(std::string_view event_id, std::string_view level, std::string_view place,
                           std::string_view message, uint64_t timestamp) {
  json event = {
      {"event_id", event_id},
      {"level", level},
      {"logger", "corvella-desktop"},
      {"message", {{"formatted", std::string(place) + ": " + std::string(message)}}},
      {"platform", "other"},
      {"release", config::version},
      {"server_name", "desktop"},
      {"tags", {{"arch", "x86_64"}, {"os", "linux"}}},
      {"timestamp", timestamp},
      {"where", place},
  };
  std::string body = event.dump(-1, ' ', false, json::error_handler_t::replace);
  json header = {{"event_id", event_id}};
  json item = {{"length", body.size()}, {"type", "event"}};
  return header.dump() + "\n" + item.dump() + "\n" + body;
}

std::string auth_header(std::string_view key) {
  return "Sentry sentry_version=7, sentry_client=corvella-desktop/" + std::string(config::version) +
         ", sentry_key=" + std::string(key);
}

void send_report_blocking(Outgoing outgoing) { post_envelope(outgoing); }

void post_envelope(const Outgoing& out) {
  CURL* curl = curl_easy_init();
  if (!curl) return;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "content-type: application/x-sentry-envelope");
  headers = curl_slist_append(headers, ("x-sentry-auth: " + out.auth).c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, out.endpoint.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, out.envelope.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.envelope.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  curl_easy_perform(curl);  // the outcome is not looked at
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

std::shared_ptr<Reporter> open_reporter(bool no_crash_reports, std::vector<std::string> words) {
  const char* dsn = std::getenv("CORVELLA_SENTRY_DSN");
  auto address = report_address(dsn ? std::optional<std::string_view>(dsn) : std::nullopt);
  if (!address) return nullptr;
  return std::make_shared<Reporter>(std::move(*address), !no_crash_reports, std::move(words));
}

void set_process_reporter(std::shared_ptr<Reporter> reporter) {
  std::lock_guard lock(slot_mu);
  slot = std::move(reporter);
}

std::shared_ptr<Reporter> process_reporter() {
  std::lock_guard lock(slot_mu);
  return slot;
}

void report_on_thread(std::shared_ptr<Reporter> reporter, std::string place, std::string message) {
  if (reporter) reporter->send_report("error", place, message);
  reporter.reset();
}

std::string panic_place(const lib::Panic& panic) {
  if (!panic.file) return "unknown";
  std::string path = *panic.file;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (size_t at = path.find(dependency_marker); at != std::string::npos) {
    std::string after = path.substr(at + dependency_marker.size());
    size_t slash = after.find('/');
    path = slash == std::string::npos ? std::string() : after.substr(slash + 1);
  } else if (size_t at2 = path.find(project_marker); at2 != std::string::npos) {
    path = path.substr(at2 + project_marker.size());
  }
  return path + ":" + std::to_string(panic.line);
}

void on_panic(Reporter& reporter, const lib::Panic& panic) {
  reporter.send_report("fatal", panic_place(panic), panic.message ? *panic.message : "a crash with no message");
}

void install_panic_hook(std::shared_ptr<Reporter> reporter) {
  lib::PanicHook previous = lib::current_panic_hook();
  lib::set_panic_hook([reporter = std::move(reporter), previous](const lib::Panic& panic) {
    try {
      on_panic(*reporter, panic);
    } catch (...) {
      // The previous hook runs whether or not a report was made.
    }
    if (previous) previous(panic);
  });
}

}  // namespace corvella_desktop::report
