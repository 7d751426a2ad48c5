#include "agent/access/runner.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "agent/access/place.h"
#include "agent/access/pty.h"
#include "agent/access/socket.h"
#include "agent/access/url.h"
#include "agent/access/ws.h"
#include "agent/common/log.h"
#include "agent/common/process.h"
#include "agent/common/text.h"

namespace corvella_agent::access {

using common::Error;
using common::fail;
using common::Result;
using common::Status;
using json = nlohmann::json;

namespace {

// The largest relay message: a notebook body of 8 MiB in base64 with its frame fits.
constexpr size_t kRelayMessageLimit = 16 * 1024 * 1024 + 4 * 1024;

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// A path segment as Go's url.PathEscape writes it.
std::string escape_segment(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~$&+=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

size_t collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The runner

Status Runner::AllowOpenSessions() {
  auto u = parse_url(Server);
  if (u && u->scheme == "http" && (u->host == "localhost" || u->host == "127.0.0.1")) {
    open_ = true;
    return {};
  }
  return fail(
      "sessions run in the open only against a server on this machine (http://localhost or "
      "http://127.0.0.1)");
}

std::vector<std::string> Runner::Kinds() const {
  if (!open_ && !isolation->can_isolate()) return {};
  if (!PTY::open()) return {};
  std::vector<std::string> kinds{"terminal"};
  auto tiers = isolation->tiers();
  if (!common::look_path("jupyter").empty() ||
      std::find(tiers.begin(), tiers.end(), "container") != tiers.end())
    kinds.push_back("notebook");
  if (!open_ && SSH.Ready()) kinds.push_back("ssh");
  return kinds;
}

void Runner::Run(const common::ContextPtr& parent, const std::string& session_id,
                 const std::string& envelope) {
  std::optional<std::string> key_hex = Key ? Key() : std::nullopt;
  std::optional<std::string> key;
  if (key_hex && key_hex->size() == 64) key = guard::DecodeHex(*key_hex);
  if (!key || key->size() != 32) {
    logf("a session was ordered, but this agent does not hold the server's signing key; enroll again");
    return;
  }
  auto order = guard::VerifyOrder(envelope, *key, DeviceID, std::chrono::system_clock::now());
  if (!order) {
    logf("an order for a session was refused: " + order.error().text);
    return;
  }
  if (order->OrderKind != "access" || order->SessionID != session_id) {
    logf("an order for a session was refused: it is for something else");
    return;
  }
  auto until = std::chrono::system_clock::from_time_t(static_cast<time_t>(order->SessionExpiresAt));
  auto ctx = common::Context::with_deadline(
      parent, common::Context::Clock::now() +
                  std::chrono::duration_cast<common::Context::Clock::duration>(
                      until - std::chrono::system_clock::now()));
  {
    std::lock_guard lock(mu_);
    if (live_.contains(session_id)) {
      ctx->cancel();
      return;
    }
    live_[session_id] = [ctx] { ctx->cancel(); };
  }
  logf("session " + session_id + " (" + order->Kind + ") is starting");
  auto started = std::chrono::steady_clock::now();
  auto ended = [&](const Status& result) {
    auto took = std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::string line = "session " + session_id + " ended after " + common::duration_text(took);
    if (!result) line += ": " + result.error().text;
    logf(line);
  };
  // The session leaves `live` on every way out, a fault included, so a repeated order can run it.
  struct Leave {
    Runner& r;
    const std::string& id;
    const common::ContextPtr& ctx;
    ~Leave() {
      {
        std::lock_guard lock(r.mu_);
        r.live_.erase(id);
      }
      ctx->cancel();
    }
  } leave{*this, session_id, ctx};
  Status result;
  try {
    result = order->Kind == "ssh" ? ssh(ctx, *order) : relay(ctx, *order);
  } catch (const std::exception& e) {
    // The fault goes on to the task's own catch, which reports it.
    ended(common::fail(e.what()));
    throw;
  } catch (...) {
    ended(common::fail("an unknown fault"));
    throw;
  }
  ended(result);
}

void Runner::End(const std::string& session_id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(session_id);
    if (it == live_.end()) return;
    cancel = it->second;
  }
  cancel();
}

std::vector<std::string> Runner::live() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (auto& [id, _] : live_) ids.push_back(id);
  return ids;
}

std::string Runner::redact(const Error& error) const {
  if (Token.empty()) return error.text;
  return common::scrub(error.text, Token);
}

// ---------------------------------------------------------------------------------------------
// The relay

Status Runner::relay(const common::ContextPtr& ctx, const guard::Order& order) {
  auto u = parse_url(trim_slashes(Server));
  if (!u) return fail("server address " + common::quote(Server) + " is not valid");
  if (u->scheme == "http") u->scheme = "ws";
  else if (u->scheme == "https") u->scheme = "wss";
  else return fail("server address " + common::quote(Server) + " is not an http(s) address");

  WsClient::Dial dial;
  dial.url = u->scheme + "://" + u->authority() + "/device/relay";
  dial.headers = {{"Authorization", "Bearer " + Token}};
  dial.read_limit = kRelayMessageLimit;
  dial.timeout = timing.relay_open;
  auto ws = WsClient::dial(dial, ctx);
  if (!ws) return fail("the relay could not be reached: " + redact(ws.error()));

  Socket socket(std::move(*ws), ctx, timing.relay_send);
  if (!socket.send(json{{"session", order.SessionID}})) {
    socket.ws().drop();
    return fail("the relay could not be reached");
  }
  auto answer = socket.ws().read(ctx, timing.relay_answer);
  bool ok = false;
  std::string refusal;
  if (answer && !answer->binary) {
    try {
      auto v = json::parse(answer->data);
      bool reads = v.is_object();
      if (reads && v.contains("ok") && !v["ok"].is_null()) {
        if (v["ok"].is_boolean()) ok = v["ok"].get<bool>();
        else reads = false;
      }
      if (reads && v.contains("error") && !v["error"].is_null()) {
        if (v["error"].is_string()) refusal = v["error"].get<std::string>();
        else reads = false;
      }
      if (!reads) {
        ok = false;
        refusal.clear();
      }
    } catch (const json::exception&) {
    }
  }
  if (!ok) {
    socket.ws().drop();
    if (!refusal.empty()) return fail("the relay refused the session: " + cut(refusal, 120));
    return fail("the relay did not accept the session");
  }
  Status result = order.Kind == "notebook" ? notebook(ctx, socket, order) : terminal(ctx, socket, order);
  socket.ws().close(1000, "the session is over", timing.close);
  return result;
}

// ---------------------------------------------------------------------------------------------
// The ready report

Status Runner::report(const std::string& session_id, const std::string& body) const {
  std::string url = trim_slashes(Server) + "/api/v1/device/access/" + escape_segment(session_id) + "/ready";
  auto budget_end = std::chrono::steady_clock::now() + timing.report_budget;
  Error last("the report was not sent");
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(budget_end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(last);
    CURL* c = curl_easy_init();
    if (!c) return fail("the report could not be sent");
    std::string answer;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + Token).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc == CURLE_OK && status == 200) return {};
    if (rc == CURLE_OK && status == 404) return fail("the server no longer has the session");
    if (rc == CURLE_OK) last = Error("the server answered " + std::to_string(status));
    else last = Error(redact(Error(std::string("Post ") + common::quote(url) + ": " + curl_easy_strerror(rc))));
    if (attempt == 3) break;
    auto wait = attempt == 1 ? timing.report_first_wait : timing.report_second_wait;
    auto now = std::chrono::steady_clock::now();
    if (now + wait >= budget_end) {
      std::this_thread::sleep_until(budget_end);
      return std::unexpected(last);
    }
    std::this_thread::sleep_for(wait);
  }
  return std::unexpected(last);
}

// ---------------------------------------------------------------------------------------------
// The box of a session

void Place::release() {
  if (ground) {
    if (ground->release) ground->release();
    ground.reset();
  }
  if (!holder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(holder, ec);
    holder.clear();
  }
}

Result<std::unique_ptr<Place>> Runner::place(const common::ContextPtr& ctx, const guard::Order& order,
                                              bool tty) const {
  std::string tier = order.Tier();
  guard::Limits limits = order.Limits;
  std::vector<guard::Volume> volumes = order.Volumes;
  if (open_) {
    if (tier != "sandbox")
      return fail(std::string(kCannotGive) + ": a session that requires " + common::quote(tier) +
                  " cannot be run in the open");
    limits.DiskMB = 0;
    volumes.clear();
  } else if (auto st = isolation->can_give(tier); !st) {
    return std::unexpected(st.error());
  }
  auto p = std::make_unique<Place>();
  p->open = open_;
  std::string pattern = temp_dir() + "/corvella-session-XXXXXX";
  if (!::mkdtemp(pattern.data())) return fail("no room for the session");
  p->holder = pattern;
  auto ground = isolation->prepare(ctx, p->holder, limits, volumes);
  if (!ground) return std::unexpected(ground.error());  // `p` releases the folder
  p->ground = std::move(*ground);
  if (!open_) {
    if (::chmod(p->ground->Work.c_str(), 0777) != 0) return fail(std::string("chmod ") + p->ground->Work + ": " + std::strerror(errno));
    if (tier == "container") {
      std::string ref = order.Image ? order.Image->Reference : "";
      std::string digest = order.Image ? order.Image->Digest : "";
      if (auto st = isolation->ensure_image(ctx, ref, digest); !st) return std::unexpected(st.error());
    }
  }
  auto left = std::chrono::system_clock::from_time_t(static_cast<time_t>(order.SessionExpiresAt)) -
              std::chrono::system_clock::now();
  limits.MaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1;
  BoxSpec& b = p->box;
  b.Unit = isolation->unit_name("session-" + order.SessionID);
  b.Tier = tier;
  b.Image = order.Image;
  b.Limits = limits;
  b.Work = p->ground->Work;
  b.Volumes = p->ground->Volumes;
  b.TTY = tty;
  b.Env = {"CORVELLA_LEASE=" + order.LeaseID, "CORVELLA_SESSION=" + order.SessionID};
  b.GPU = tier == "container" && isolation->nvidia_cdi();
  return p;
}

}  // namespace corvella_agent::access
