#include "testing/double/event_feed.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

namespace corvella_testing {

struct EventFeed::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool head_held = false;
  bool finished = false;
  bool requested = false;
  bool gone = false;
};

EventFeed::EventFeed() : state_(std::make_shared<State>()) {}

EventFeed::~EventFeed() { finish(); }

Handler EventFeed::handler(int status) {
  auto state = state_;
  return [state, status](const HttpRequest&) {
    {
      std::unique_lock lock(state->mu);
      state->requested = true;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return !state->head_held || state->finished; });
    }
    HttpResponse response;
    response.status = status;
    response.content_type = "text/event-stream";
    response.headers.push_back({"Cache-Control", "no-cache"});
    response.stream = [state](BodyWriter& writer) {
      while (true) {
        std::string chunk;
        {
          std::unique_lock lock(state->mu);
          state->cv.wait(lock, [&] { return !state->chunks.empty() || state->finished; });
          if (state->chunks.empty()) return;
          chunk = std::move(state->chunks.front());
        }
        bool ok = writer.write(chunk);
        std::lock_guard lock(state->mu);
        state->chunks.pop_front();
        if (!ok) {
          state->gone = true;
          state->chunks.clear();
        }
        state->cv.notify_all();
        if (!ok) return;
      }
    };
    return response;
  };
}

void EventFeed::hold_head() {
  std::lock_guard lock(state_->mu);
  state_->head_held = true;
}

void EventFeed::release_head() {
  std::lock_guard lock(state_->mu);
  state_->head_held = false;
  state_->cv.notify_all();
}

bool EventFeed::wait_request(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->requested; });
}

void EventFeed::send(std::string chunk) {
  std::lock_guard lock(state_->mu);
  if (state_->gone) return;
  state_->chunks.push_back(std::move(chunk));
  state_->cv.notify_all();
}

void EventFeed::finish() {
  std::lock_guard lock(state_->mu);
  state_->finished = true;
  state_->cv.notify_all();
}

bool EventFeed::wait_written(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->chunks.empty(); });
}

std::string EventFeed::piece(const std::string& text) {
  nlohmann::json choice = nlohmann::json::object();
  choice["index"] = 0;
  choice["delta"]["content"] = text;
  nlohmann::json event = nlohmann::json::object();
  event["object"] = "chat.completion.chunk";
  event["choices"] = nlohmann::json::array({choice});
  return "data: " + event.dump() + "\n\n";
}

std::string EventFeed::done() { return "data: [DONE]\n\n"; }

std::string EventFeed::error(const std::string& message) {
  nlohmann::json event = nlohmann::json::object();
  event["error"]["message"] = message;
  return "data: " + event.dump() + "\n\n";
}

}  // namespace corvella_testing
