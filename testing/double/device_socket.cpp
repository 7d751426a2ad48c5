#include "testing/double/device_socket.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace corvella_testing {

using nlohmann::json;

struct DeviceSocket::State {
  std::string device_id;
  std::string token;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool ending = false;

  json join_response = json::object();
  std::string join_refusal;
  std::map<std::string, std::optional<json>> replies;
  std::map<std::string, std::deque<json>> once;
  int refuse_status = 0;
  bool hold = false;
  bool stalled = false;
  std::function<bool(const std::string&)> tap;

  int connections = 0;
  int refused = 0;
  int open = 0;
  int newest = 0;  // the connection that takes pushes
  std::map<int, std::deque<std::function<void(WsPeer&)>>> outbox;
  std::map<int, std::string> join_refs;
  std::vector<Frame> frames;

  std::string topic() const { return "device:" + device_id; }

  std::optional<HttpResponse> admit(const HttpRequest& req) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !hold || ending; });
    int status = refuse_status;
    if (status == 0 && (req.param("token") != std::optional<std::string>(token) ||
                        req.param("vsn") != std::optional<std::string>("2.0.0"))) {
      status = 403;
    }
    if (status != 0) {
      ++refused;
      cv.notify_all();
      return HttpResponse::text(status, status == 403 ? "Forbidden" : "refused");
    }
    return std::nullopt;
  }

  // The reply payload for one received frame, if any.
  std::optional<json> reply_for(const Frame& f) {
    if (stalled || f.ref.is_null()) return std::nullopt;
    if (f.event == "phx_join") {
      if (f.topic != topic()) return json{{"status", "error"}, {"response", {{"reason", "unauthorized"}}}};
      if (!join_refusal.empty()) return json{{"status", "error"}, {"response", {{"reason", join_refusal}}}};
      return json{{"status", "ok"}, {"response", join_response}};
    }
    if (f.topic == "phoenix") return json{{"status", "ok"}, {"response", json::object()}};
    if (f.topic != topic()) return json{{"status", "error"}, {"response", {{"reason", "unmatched topic"}}}};
    if (auto it = once.find(f.event); it != once.end() && !it->second.empty()) {
      json r = it->second.front();
      it->second.pop_front();
      return r;
    }
    if (auto it = replies.find(f.event); it != replies.end()) return it->second;
    return json{{"status", "ok"}, {"response", json::object()}};
  }

  void session(WsPeer& peer) {
    int id;
    {
      std::lock_guard lock(mu);
      id = ++connections;
      ++open;
      newest = id;
      cv.notify_all();
    }
    peer.set_peek([this](const WsPeer::Message& m) {
      std::function<bool(const std::string&)> tapped;
      {
        std::lock_guard lock(mu);
        tapped = tap;
      }
      return tapped && tapped(m.data);
    });
    while (true) {
      std::deque<std::function<void(WsPeer&)>> todo;
      {
        std::lock_guard lock(mu);
        if (ending) break;
        todo.swap(outbox[id]);
      }
      for (auto& step : todo) step(peer);
      auto m = peer.read(std::chrono::milliseconds(2));
      if (!m) {
        if (peer.timed_out()) continue;
        break;
      }
      Frame f;
      f.connection = id;
      f.raw = m->data;
      f.at = std::chrono::steady_clock::now();
      json v = json::parse(m->data, nullptr, false);
      if (v.is_array() && v.size() == 5) {
        f.join_ref = v[0];
        f.ref = v[1];
        if (v[2].is_string()) f.topic = v[2];
        if (v[3].is_string()) f.event = v[3];
        f.payload = v[4];
      }
      std::optional<json> reply;
      {
        std::lock_guard lock(mu);
        if (f.event == "phx_join" && f.join_ref.is_string()) join_refs[id] = f.join_ref;
        reply = reply_for(f);
        frames.push_back(f);
        cv.notify_all();
      }
      if (reply) peer.send_text(json::array({f.join_ref, f.ref, f.topic, "phx_reply", *reply}).dump());
    }
    std::lock_guard lock(mu);
    --open;
    outbox.erase(id);
    cv.notify_all();
  }

  bool enqueue(std::function<void(WsPeer&)> step) {
    std::lock_guard lock(mu);
    if (open == 0 || newest == 0) return false;
    outbox[newest].push_back(std::move(step));
    return true;
  }
};

DeviceSocket::DeviceSocket(ServiceDouble& service, std::string device_id, std::string token)
    : state_(std::make_shared<State>()) {
  state_->device_id = std::move(device_id);
  state_->token = std::move(token);
  auto s = state_;
  service.websocket("/device/websocket",
                    WsRoute{[s](const HttpRequest& r) { return s->admit(r); },
                            [s](WsPeer& peer, const HttpRequest&) { s->session(peer); }});
}

DeviceSocket::~DeviceSocket() {
  std::unique_lock lock(state_->mu);
  state_->ending = true;
  state_->cv.notify_all();
  state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->open == 0; });
}

std::string DeviceSocket::topic() const { return state_->topic(); }

void DeviceSocket::set_join_response(json response) {
  std::lock_guard lock(state_->mu);
  state_->join_response = std::move(response);
}

void DeviceSocket::refuse_joins(std::string reason) {
  std::lock_guard lock(state_->mu);
  state_->join_refusal = std::move(reason);
}

void DeviceSocket::set_reply(const std::string& event, std::optional<json> reply) {
  std::lock_guard lock(state_->mu);
  state_->replies[event] = std::move(reply);
}

void DeviceSocket::reply_once(const std::string& event, json reply) {
  std::lock_guard lock(state_->mu);
  state_->once[event].push_back(std::move(reply));
}

void DeviceSocket::refuse_upgrades(int status) {
  std::lock_guard lock(state_->mu);
  state_->refuse_status = status;
}

void DeviceSocket::hold_upgrades(bool hold) {
  std::lock_guard lock(state_->mu);
  state_->hold = hold;
  state_->cv.notify_all();
}

void DeviceSocket::stall(bool on) {
  std::lock_guard lock(state_->mu);
  state_->stalled = on;
}

bool DeviceSocket::push(const std::string& event, const json& payload, const std::string& topic) {
  auto s = state_;
  std::string t = topic.empty() ? s->topic() : topic;
  return s->enqueue([s, t, event, payload](WsPeer& peer) {
    json join_ref;
    {
      std::lock_guard lock(s->mu);
      if (auto it = s->join_refs.find(s->newest); it != s->join_refs.end() && t == s->topic()) join_ref = it->second;
    }
    peer.send_text(json::array({join_ref, nullptr, t, event, payload}).dump());
  });
}

void DeviceSocket::set_tap(std::function<bool(const std::string&)> tap) {
  std::lock_guard lock(state_->mu);
  state_->tap = std::move(tap);
}

bool DeviceSocket::push_raw(const std::string& message) {
  return state_->enqueue([message](WsPeer& peer) { peer.send_text(message); });
}

void DeviceSocket::drop() {
  state_->enqueue([](WsPeer& peer) { peer.drop(); });
}

std::vector<DeviceSocket::Frame> DeviceSocket::frames() const {
  std::lock_guard lock(state_->mu);
  return state_->frames;
}

std::vector<DeviceSocket::Frame> DeviceSocket::frames(const std::string& event) const {
  std::lock_guard lock(state_->mu);
  std::vector<Frame> out;
  for (const auto& f : state_->frames)
    if (f.event == event) out.push_back(f);
  return out;
}

int DeviceSocket::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

int DeviceSocket::refused_upgrades() const {
  std::lock_guard lock(state_->mu);
  return state_->refused;
}

bool DeviceSocket::connected() const {
  std::lock_guard lock(state_->mu);
  return state_->open > 0;
}

bool DeviceSocket::wait_until(const std::function<bool(const std::vector<Frame>&)>& ready,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return ready(state_->frames); });
}

std::optional<DeviceSocket::Frame> DeviceSocket::wait_frame(const std::string& event, size_t n,
                                                            std::chrono::milliseconds timeout) const {
  std::optional<Frame> found;
  wait_until(
      [&](const std::vector<Frame>& all) {
        size_t seen = 0;
        for (const auto& f : all) {
          if (f.event == event && ++seen == n) {
            found = f;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

bool DeviceSocket::wait_connections(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->connections >= n; });
}

}  // namespace corvella_testing
