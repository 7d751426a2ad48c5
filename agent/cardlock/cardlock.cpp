#include "agent/cardlock/cardlock.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/common/files.h"
#include "agent/common/text.h"

namespace corvella_agent::cardlock {
namespace {

constexpr std::chrono::milliseconds kDefaultPoll{5000};
constexpr std::chrono::milliseconds kDefaultSettle{3000};
constexpr std::chrono::seconds kQueryLimit{5};
constexpr std::chrono::seconds kUnreadableAge{5};
constexpr double kSoonSeconds = 60;
constexpr size_t kLongestRecord = 64 * 1024;

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ctx = static_cast<common::Context*>(user);
  return ctx && ctx->done() ? 1 : 0;
}

common::Result<Reply> curl_get(const common::ContextPtr& ctx, const std::string& url, const std::string& auth) {
  CURL* c = curl_easy_init();
  if (!c) return common::fail("cannot make an HTTP request");
  Reply reply;
  std::string header = "Authorization: " + auth;
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kQueryLimit).count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, ctx.get());
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return common::fail(curl_easy_strerror(rc));
  reply.status = static_cast<int>(status);
  return reply;
}

// The holder record; none when the text is not one.
std::optional<Holder> read_holder(const std::string& text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  Holder h;
  if (auto it = v.find("agent"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    h.agent = it->get<std::string>();
  }
  if (auto it = v.find("pid"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    h.pid = it->get<int64_t>();
  }
  return h;
}

}  // namespace

bool processAlive(int64_t pid) {
  if (pid < 1 || pid > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

std::string Guard::file(int64_t n) const { return Dir + "/card-" + std::to_string(n); }

bool Guard::mine(const Holder& h) const { return h.agent == Name && h.pid == static_cast<int64_t>(::getpid()); }

std::optional<Holder> Guard::holderOf(int64_t n) {
  std::string path = file(n);
  // The lock folder is shared with the owner's programs: whatever stands at the file's place is
  // read without waiting (a pipe would block the open or the read) and only as far as a record
  // can reach; anything but an ordinary file counts as a read failure.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return Holder{"?", 0};
  }
  std::string text;
  char buf[4096];
  ssize_t got;
  struct stat fst{};
  bool failed = ::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode);
  while (!failed && (got = ::read(fd, buf, sizeof buf)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    text.append(buf, static_cast<size_t>(got));
    if (text.size() > kLongestRecord) break;  // no holder record is this long: it does not read
  }
  ::close(fd);
  if (failed) return Holder{"?", 0};
  if (auto h = read_holder(text)) {
    if ((Alive ? Alive : processAlive)(h->pid)) return h;
    ::unlink(path.c_str());
    return std::nullopt;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (modified <= now() - kUnreadableAge) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  return Holder{"?", 0};  // being written
}

bool Guard::claim(int64_t n) {
  if (holderOf(n)) return false;
  if (!common::make_dirs(Dir, 0755)) return false;
  std::string path = file(n);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string record = nlohmann::ordered_json{{"agent", Name}, {"pid", static_cast<int64_t>(::getpid())}}.dump();
  bool ok = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

void Guard::release(int64_t n) {
  auto h = holderOf(n);
  if (h && mine(*h)) ::unlink(file(n).c_str());
}

bool Guard::heldByOther() {
  for (int64_t n : Cards) {
    auto h = holderOf(n);
    if (h && !mine(*h)) return true;
  }
  return false;
}

bool Guard::mustYield(const common::ContextPtr& ctx) {
  if (YieldURL.empty()) return false;
  auto token = common::read_file(YieldTokenFile);
  if (YieldTokenFile.empty() || !token) return true;
  auto limited = common::Context::with_timeout(ctx ? ctx : common::Context::background(), kQueryLimit);
  auto reply = (Client ? Client : curl_get)(limited, YieldURL + "/jobs",
                                            "Bearer " + std::string(common::trim(*token)));
  if (!reply || reply->status != 200) return true;
  auto v = nlohmann::json::parse(reply->body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return true;
  double horizon = std::chrono::duration<double>(now().time_since_epoch()).count() + kSoonSeconds;
  auto jobs = v.find("jobs");
  if (jobs == v.end() || jobs->is_null()) return false;
  if (!jobs->is_array()) return true;
  bool soon = false;
  for (auto& job : *jobs) {
    if (job.is_null()) continue;
    if (!job.is_object()) return true;
    std::string state;
    double gpus = 0, not_before = 0;
    if (auto s = job.find("state"); s != job.end() && !s->is_null()) {
      if (!s->is_string()) return true;
      state = s->get<std::string>();
    }
    for (auto [key, target] : {std::pair{"gpus", &gpus}, std::pair{"not_before", &not_before}}) {
      auto it = job.find(key);
      if (it == job.end() || it->is_null()) continue;
      if (!it->is_number()) return true;
      *target = it->get<double>();
    }
    if (state == "queued" && gpus > 0 && not_before <= horizon) soon = true;
  }
  return soon;
}

bool Guard::take(const common::ContextPtr& ctx) {
  std::lock_guard lock(mu_);
  if (held_ >= 1) {
    ++held_;
    return true;
  }
  if (mustYield(ctx)) return false;
  std::vector<int64_t> claimed;
  for (int64_t n : Cards) {
    if (std::find(claimed.begin(), claimed.end(), n) != claimed.end()) continue;  // named twice
    if (!claim(n)) {
      for (int64_t c : claimed) release(c);
      return false;
    }
    claimed.push_back(n);
  }
  held_ = 1;
  return true;
}

void Guard::give() {
  std::lock_guard lock(mu_);
  if (held_ <= 0) return;
  if (--held_ == 0)
    for (int64_t n : Cards) release(n);
}

common::Result<std::function<void()>> Guard::Acquire(const common::ContextPtr& ctx, std::chrono::milliseconds wait) {
  if (!on()) return std::function<void()>([] {});
  // Spans of time are measured on the steady clock: a step of the system clock must neither
  // stretch the wait nor cut it short.
  using Steady = std::chrono::steady_clock;
  auto deadline = Steady::now() + wait;
  auto step = Poll.count() > 0 ? Poll : kDefaultPoll;
  while (true) {
    if (take(ctx)) {
      auto once = std::make_shared<std::once_flag>();
      return std::function<void()>([this, once] { std::call_once(*once, [this] { give(); }); });
    }
    if (!(Steady::now() + step < deadline)) return common::fail(std::string(kInUse));
    if (ctx && ctx->wait_for(step)) return common::fail(ctx->reason());
    if (!ctx) std::this_thread::sleep_for(step);
  }
}

bool Guard::Free(const common::ContextPtr& ctx) {
  if (!on()) return true;
  auto settle = Settle.count() > 0 ? Settle : kDefaultSettle;
  auto start = std::chrono::steady_clock::now();
  while (heldByOther()) {
    if (std::chrono::steady_clock::now() - start >= settle) return false;
    if (ctx && ctx->wait_for(settle / 3)) return false;
    if (!ctx) std::this_thread::sleep_for(settle / 3);
  }
  return !mustYield(ctx);
}

common::Result<std::shared_ptr<Guard>> FromEnv() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  std::string dir = env("CORVELLA_CARD_LOCKS");
  if (dir.empty()) return std::shared_ptr<Guard>();
  auto g = std::make_shared<Guard>();
  g->Dir = dir;
  g->YieldURL = env("CORVELLA_YIELD_URL");
  while (g->YieldURL.ends_with("/")) g->YieldURL.pop_back();
  g->YieldTokenFile = env("CORVELLA_YIELD_TOKEN_FILE");
  std::string cards = env("CORVELLA_CARDS");
  if (!cards.empty()) {
    auto bad = [&] {
      return common::fail("CORVELLA_CARDS must be card numbers separated by commas, not " + common::quote(cards));
    };
    std::vector<int64_t> list;
    size_t start = 0;
    while (true) {
      size_t comma = cards.find(',', start);
      std::string piece(common::trim(cards.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      std::string_view digits = piece;
      if (digits.starts_with("+")) digits.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          ec != std::errc() || end != digits.data() + digits.size())
        return bad();
      if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    g->Cards = std::move(list);
  }
  return g;
}

}  // namespace corvella_agent::cardlock
