#include "testing/double/relay.h"

namespace corvella_testing {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {
std::chrono::milliseconds left(Clock::time_point until) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  return d.count() > 0 ? d : std::chrono::milliseconds(1);
}
}  // namespace

std::optional<json> RelayConn::next_json(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) {
    json v = pending_.front();
    pending_.pop_front();
    return v;
  }
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    auto m = peer_->read(left(until));
    if (!m) return std::nullopt;
    if (m->binary) {
      output += m->data;
      continue;
    }
    try {
      return json::parse(m->data);
    } catch (const json::exception&) {
      return json(m->data);
    }
  }
  return std::nullopt;
}

bool RelayConn::wait_output(const std::string& needle, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (output.find(needle) == std::string::npos) {
    if (Clock::now() >= until) return false;
    auto m = peer_->read(left(until));
    if (!m) return false;
    if (m->binary) {
      output += m->data;
    } else {
      try {
        pending_.push_back(json::parse(m->data));
      } catch (const json::exception&) {
        pending_.push_back(json(m->data));
      }
    }
  }
  return true;
}

bool RelayConn::wait_closed(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    auto m = peer_->read(left(until));
    if (!m) return !peer_->timed_out();
    if (m->binary) output += m->data;
  }
  return false;
}

void RelayConn::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

Relay::Relay(ServiceDouble& d, std::string token) {
  WsRoute route;
  route.admit = [token](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.header("authorization") != "Bearer " + token)
      return HttpResponse::json(401, R"({"error":"unauthorized"})");
    return std::nullopt;
  };
  route.session = [st = st_](WsPeer& peer, const HttpRequest&) {
    auto hello = peer.read(std::chrono::seconds(20));
    if (!hello) return;
    Answer a;
    std::string error;
    {
      std::lock_guard lock(st->mu);
      st->hellos.push_back(hello->data);
      a = st->answer;
      error = st->error;
    }
    std::string session;
    try {
      auto v = json::parse(hello->data);
      if (v.is_object() && v.contains("session") && v["session"].is_string()) session = v["session"];
    } catch (const json::exception&) {
    }
    switch (a) {
      case Answer::refuse: {
        json r = {{"ok", false}};
        if (!error.empty()) r["error"] = error;
        peer.send_text(r.dump());
        peer.read(std::chrono::seconds(20));  // until the agent drops the connection
        return;
      }
      case Answer::silent:
        peer.read(std::chrono::seconds(60));
        return;
      case Answer::garbage:
        peer.send_text("{\"ok\": \"yes\"}");
        peer.read(std::chrono::seconds(20));
        return;
      case Answer::accept:
        break;
    }
    if (session.empty()) {
      peer.send_text(R"({"ok":false,"error":"no session named"})");
      return;
    }
    peer.send_text(R"({"ok":true})");
    auto conn = std::make_shared<RelayConn>();
    conn->peer_ = &peer;
    conn->session_ = session;
    {
      std::lock_guard lock(st->mu);
      st->accepted[session] = conn;
      st->all.push_back(conn);
    }
    st->cv.notify_all();
    std::unique_lock lock(conn->mu_);
    conn->cv_.wait(lock, [&] { return conn->finished_; });
    conn->peer_ = nullptr;
  };
  d.websocket("/device/relay", route);
}

Relay::~Relay() {
  std::vector<std::shared_ptr<RelayConn>> all;
  {
    std::lock_guard lock(st_->mu);
    st_->closing = true;
    all = st_->all;
  }
  for (auto& c : all) c->finish();
}

void Relay::answer(Answer a, std::string error) {
  std::lock_guard lock(st_->mu);
  st_->answer = a;
  st_->error = std::move(error);
}

std::vector<std::string> Relay::hellos() const {
  std::lock_guard lock(st_->mu);
  return st_->hellos;
}

std::shared_ptr<RelayConn> Relay::wait(const std::string& session, std::chrono::milliseconds timeout) {
  std::unique_lock lock(st_->mu);
  if (!st_->cv.wait_for(lock, timeout, [&] { return st_->accepted.contains(session); })) return nullptr;
  return st_->accepted[session];
}

ReadyReports::ReadyReports(ServiceDouble& d) {
  d.route_prefix("POST", "/api/v1/device/access/", [st = st_](const HttpRequest& r) {
    std::string rest = r.path.substr(std::string("/api/v1/device/access/").size());
    auto slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash) != "/ready")
      return HttpResponse::json(404, R"({"error":"not_found"})");
    ReadyReport rep;
    rep.session = rest.substr(0, slash);
    rep.authorization = r.header("authorization");
    rep.content_type = r.header("content-type");
    try {
      rep.body = json::parse(r.body);
    } catch (const json::exception&) {
      rep.body = json(r.body);
    }
    int status;
    {
      std::lock_guard lock(st->mu);
      st->reports.push_back(rep);
      status = st->statuses[std::min(st->next, st->statuses.size() - 1)];
      ++st->next;
    }
    st->cv.notify_all();
    return HttpResponse::json(status, status == 200 ? "{}" : R"({"error":"scripted"})");
  });
}

void ReadyReports::script(std::vector<int> statuses) {
  std::lock_guard lock(st_->mu);
  st_->statuses = statuses.empty() ? std::vector<int>{200} : std::move(statuses);
  st_->next = 0;
}

std::vector<ReadyReport> ReadyReports::reports() const {
  std::lock_guard lock(st_->mu);
  return st_->reports;
}

bool ReadyReports::wait(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, timeout, [&] { return st_->reports.size() >= n; });
}

}  // namespace corvella_testing
