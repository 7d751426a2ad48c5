// Figures of a streamed answer: how fast the event splitter reads a full-size answer, how fast
// pieces travel from a loopback service to the page's sink, and how soon a stop ends a question.
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "desktop/src/api/base_url.h"
#include "desktop/src/models/answer_stream.h"
#include "desktop/src/models/ask.h"
#include "testing/double/double.h"
#include "testing/double/event_feed.h"
#include "testing/keyring/memory_store.h"

using namespace corvella_desktop;
using corvella_testing::EventFeed;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void splitter() {
  std::string event = EventFeed::piece("token ");
  std::string body;
  while (body.size() + event.size() < models::answer_byte_limit) body += event;
  const size_t chunk = 16 * 1024;
  models::AnswerStream stream;
  size_t pieces = 0;
  auto start = Clock::now();
  for (size_t at = 0; at < body.size(); at += chunk) {
    auto events = stream.take(std::string_view(body).substr(at, chunk));
    if (!events) {
      std::printf("splitter: broke off\n");
      return;
    }
    pieces += events->size();
  }
  double ms = ms_since(start);
  std::printf("splitter: %zu bytes, %zu pieces in %.1f ms (%.0f MB/s)\n", body.size(), pieces, ms,
              body.size() / 1e6 / (ms / 1000));
}

// A line of almost the longest length that may wait, arriving in small chunks.
void long_line() {
  std::string line = "data: " + std::string(models::line_byte_limit - 16, 'x') + "\n";
  const size_t chunk = 64;
  models::AnswerStream stream;
  auto start = Clock::now();
  for (size_t at = 0; at < line.size(); at += chunk)
    if (!stream.take(std::string_view(line).substr(at, chunk))) {
      std::printf("long line: broke off\n");
      return;
    }
  std::printf("long line: %zu bytes in %zu-byte chunks in %.1f ms\n", line.size(), chunk, ms_since(start));
}

struct Bench {
  corvella_testing::ServiceDouble service;
  std::shared_ptr<corvella_testing::MemoryStore> store = std::make_shared<corvella_testing::MemoryStore>();
  session::Session session{api::api_base_of(service.base_url()), api::Client::build().value(), store};
  Asking asking;
  Bench() { store->token = "tok"; }
  session::Result<std::string> ask(const models::PieceSink& sink) {
    models::SavedDrune saved = [] { return session::Result<records::Drune>(records::Drune{"d-1", "Home"}); };
    return models::ask(session, saved, "m", {{"user", "hi"}}, std::nullopt, asking, sink);
  }
};

void throughput() {
  Bench b;
  const int count = 20000;
  std::string body;
  for (int i = 0; i < count; ++i) body += EventFeed::piece("tok ");
  body += EventFeed::done();
  b.service.route("POST", "/api/v1/drunes/d-1/chat/completions", [&](const corvella_testing::HttpRequest&) {
    return corvella_testing::HttpResponse{200, {}, body, "text/event-stream"};
  });
  size_t got = 0;
  auto start = Clock::now();
  auto r = b.ask([&](const std::string&) { return ++got, true; });
  double ms = ms_since(start);
  std::printf("loopback: %zu pieces (%s) in %.1f ms (%.0f pieces/s)\n", got, r ? r->c_str() : r.error().code.c_str(),
              ms, got / (ms / 1000));
}

void stop_latency() {
  const int rounds = 20;
  double total = 0, worst = 0;
  for (int i = 0; i < rounds; ++i) {
    Bench b;
    EventFeed feed;
    b.service.route("POST", "/api/v1/drunes/d-1/chat/completions", feed.handler());
    std::promise<void> first;
    bool seen = false;
    auto answer = std::async(std::launch::async, [&] {
      return b.ask([&](const std::string&) {
        if (!seen) first.set_value();
        seen = true;
        return true;
      });
    });
    feed.send(EventFeed::piece("x"));
    first.get_future().wait();
    auto start = Clock::now();
    b.asking.wake_all();
    answer.get();
    double ms = ms_since(start);
    total += ms;
    if (ms > worst) worst = ms;
  }
  std::printf("stop: mean %.1f ms, worst %.1f ms over %d questions\n", total / rounds, worst, rounds);
}

}  // namespace

int main() {
  splitter();
  long_line();
  throughput();
  stop_latency();
}
