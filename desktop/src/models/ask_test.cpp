#include "desktop/src/models/ask.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/src/api/base_url.h"
#include "desktop/src/api/service.h"
#include "testing/double/double.h"
#include "testing/double/event_feed.h"
#include "testing/keyring/memory_store.h"

namespace corvella_desktop::models {
namespace {

using corvella_testing::EventFeed;
using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::MemoryStore;
using corvella_testing::ServiceDouble;
using records::Guest;
using records::Message;
using namespace std::chrono_literals;

const std::string own_path = "/api/v1/drunes/d-1/chat/completions";
const std::string public_path = "/api/v1/public_drunes/p-9/chat/completions";

// The pieces the page received, in order.
struct Page {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> pieces;
  PieceSink sink() {
    return [this](const std::string& piece) {
      std::lock_guard lock(mu);
      pieces.push_back(piece);
      cv.notify_all();
      return true;
    };
  }
  bool wait_for(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return pieces.size() >= n; });
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu);
    return pieces;
  }
};

struct Fixture {
  ServiceDouble service;
  EventFeed feed;  // after the service: it ends its bodies before the service stops
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  session::Session session{api::api_base_of(service.base_url()), api::Client::build().value(), store};
  std::optional<records::Drune> saved = records::Drune{"d-1", "Home"};
  Asking asking;
  Page page;
  std::vector<Message> conversation{{"user", "Hi"}, {"assistant", "Hello"}, {"user", "Tell me \"more\""}};

  Fixture() { store->token = "tok"; }

  Result<std::string> run(std::optional<Guest> guest = std::nullopt, std::string model = "llama-3:8b",
                          std::chrono::milliseconds limit = api::completion_limit) {
    SavedDrune saved_drune = [this]() -> Result<records::Drune> {
      if (!saved) return std::unexpected(records::command_error("no_drune"));
      return *saved;
    };
    return ask(session, saved_drune, model, conversation, guest, asking, page.sink(), limit);
  }
  std::future<Result<std::string>> start(std::optional<Guest> guest = std::nullopt,
                                         std::chrono::milliseconds limit = api::completion_limit) {
    return std::async(std::launch::async, [this, guest, limit] { return run(guest, "llama-3:8b", limit); });
  }
};

std::string code_of(const Result<std::string>& r) { return r ? *r : r.error().code; }

// A forward proxy that opens tunnels to the loopback ports its clients name: CONNECT gets the
// proxy's own "200 Connection established" head, then bytes pass both ways. One tunnel at a time.
class TunnelProxy {
 public:
  TunnelProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int tunnels() const { return tunnels_; }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      tunnel(client);
      ::close(client);
    }
  }
  void tunnel(int client) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (::recv(client, &c, 1, 0) != 1) return;
      head += c;
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    auto colon = head.find(':');
    auto space = head.find(' ', colon);
    if (!head.starts_with("CONNECT ") || colon == std::string::npos || space == std::string::npos) return;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<uint16_t>(std::stoi(head.substr(colon + 1, space - colon - 1))));
    int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ::close(upstream);
      return;
    }
    ++tunnels_;
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, established.data(), established.size(), MSG_NOSIGNAL);
    pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[16384];
    while (!stop_) {
      if (::poll(ends, 2, 100) < 0) break;
      bool open = true;
      for (int i = 0; i < 2 && open; ++i) {
        if (!ends[i].revents) continue;
        ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
        open = n > 0 && ::send(ends[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (!open) break;
    }
    ::close(upstream);
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  std::thread thread_;
};

// Sets one environment variable (or removes it) for the life of the object.
class EnvironmentValue {
 public:
  EnvironmentValue(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvironmentValue() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Ask, SendsTheQuestionAndStreamsTheAnswerInOrder) {
  Fixture f;
  f.service.route("POST", own_path, f.feed.handler());
  auto answer = f.start();
  f.feed.send(EventFeed::piece("Hel"));
  // The first piece reaches the page while the answer is still running.
  ASSERT_TRUE(f.page.wait_for(1));
  EXPECT_EQ(f.page.got(), std::vector<std::string>{"Hel"});
  f.feed.send(": keep-alive\n\nevent: message\n" + EventFeed::piece("lo") + EventFeed::piece(" world"));
  f.feed.send(EventFeed::done());
  EXPECT_EQ(code_of(answer.get()), "done");
  EXPECT_EQ(f.page.got(), (std::vector<std::string>{"Hel", "lo", " world"}));

  auto seen = f.service.requests_to(own_path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body,
            R"({"messages":[{"content":"Hi","role":"user"},{"content":"Hello","role":"assistant"},)"
            R"({"content":"Tell me \"more\"","role":"user"}],"model":"llama-3:8b","stream":true})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("accept"), "application/json, text/event-stream");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

TEST(Ask, AsksAPublicDruneAsAGuest) {
  struct Row {
    uint64_t accept_price;
    std::string price_key;
  };
  for (const auto& row : std::vector<Row>{{0, ""}, {5, R"("accept_price":5,)"}}) {
    SCOPED_TRACE(row.accept_price);
    Fixture f;
    f.saved.reset();  // a guest needs no remembered drune
    f.conversation = {{"user", "a"}, {"assistant", "b"}};  // a last turn of the model's is sent as it is
    f.service.route("POST", public_path, [](const HttpRequest&) {
      return HttpResponse{200, {}, EventFeed::piece("ok") + EventFeed::done(), "text/event-stream"};
    });
    EXPECT_EQ(code_of(f.run(Guest{"p-9", row.accept_price})), "done");
    auto seen = f.service.requests_to(public_path);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, "{" + row.price_key +
                                R"("messages":[{"content":"a","role":"user"},{"content":"b","role":"assistant"}],)"
                                R"("model":"llama-3:8b","stream":true})");
    EXPECT_EQ(f.page.got(), std::vector<std::string>{"ok"});
  }
}

TEST(Ask, RefusesBeforeSending) {
  struct Row {
    const char* what;
    std::function<void(Fixture&)> setup;
    std::optional<Guest> guest;
    std::string model;
    std::string code;
    uint16_t status;
  };
  const std::vector<Row> rows = {
      {"no token, and no drune either", [](Fixture& f) { f.store->token.reset(); f.saved.reset(); }, std::nullopt,
       "..", "unauthenticated", 401},
      {"keyring failure", [](Fixture& f) { f.store->fail_get = true; }, std::nullopt, "m", "credential_store", 0},
      {"no remembered drune, before the model's check", [](Fixture& f) { f.saved.reset(); }, std::nullopt, "..",
       "no_drune", 0},
      {"model ..", [](Fixture&) {}, std::nullopt, "..", "invalid", 0},
      {"model with a slash", [](Fixture&) {}, std::nullopt, "a/b", "invalid", 0},
      {"model of 101 bytes", [](Fixture&) {}, std::nullopt, std::string(101, 'm'), "invalid", 0},
      {"remembered drune id with a slash", [](Fixture& f) { f.saved->id = "d/1"; }, std::nullopt, "m", "invalid", 0},
      {"guest drune id with an underscore", [](Fixture&) {}, Guest{"p_9", 0}, "m", "invalid", 0},
      {"empty guest drune id", [](Fixture&) {}, Guest{"", 0}, "m", "invalid", 0},
      {"no messages", [](Fixture& f) { f.conversation.clear(); }, std::nullopt, "m", "invalid", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f;
    row.setup(f);
    auto r = f.run(row.guest, row.model);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, row.code);
    EXPECT_EQ(r.error().status, row.status);
    EXPECT_TRUE(f.service.requests().empty());
  }
}

TEST(Ask, StopEndsTheQuestionAndKeepsWhatArrived) {
  {
    SCOPED_TRACE("before the head");
    Fixture f;
    f.feed.hold_head();
    f.service.route("POST", own_path, f.feed.handler());
    auto answer = f.start();
    ASSERT_TRUE(f.feed.wait_request());
    f.asking.wake_all();
    EXPECT_EQ(code_of(answer.get()), "stopped");
    EXPECT_TRUE(f.page.got().empty());
  }
  {
    SCOPED_TRACE("while pieces arrive");
    Fixture f;
    f.service.route("POST", own_path, f.feed.handler());
    auto answer = f.start();
    f.feed.send(EventFeed::piece("one"));
    f.feed.send(EventFeed::piece("two"));
    ASSERT_TRUE(f.page.wait_for(2));
    f.asking.wake_all();  // the service keeps the stream open and never ends it
    EXPECT_EQ(code_of(answer.get()), "stopped");
    EXPECT_EQ(f.page.got(), (std::vector<std::string>{"one", "two"}));
  }
  {
    SCOPED_TRACE("a stop before the question is not remembered");
    Fixture f;
    f.asking.wake_all();
    f.service.route("POST", own_path, [](const HttpRequest&) {
      return HttpResponse{200, {}, EventFeed::piece("late") + EventFeed::done(), "text/event-stream"};
    });
    EXPECT_EQ(code_of(f.run()), "done");
    EXPECT_EQ(f.page.got(), std::vector<std::string>{"late"});
  }
}

TEST(Ask, OneStopEndsEveryRunningQuestion) {
  Fixture f;
  EventFeed second;
  f.service.route("POST", own_path, f.feed.handler());
  f.service.route("POST", public_path, second.handler());
  auto own = f.start();
  auto guest = f.start(Guest{"p-9", 0});
  ASSERT_TRUE(f.feed.wait_request());
  ASSERT_TRUE(second.wait_request());
  f.feed.send(EventFeed::piece("a"));
  second.send(EventFeed::piece("b"));
  ASSERT_TRUE(f.page.wait_for(2));
  f.asking.wake_all();
  EXPECT_EQ(code_of(own.get()), "stopped");
  EXPECT_EQ(code_of(guest.get()), "stopped");
}

TEST(Ask, FailuresOfTheServiceAndTheStream) {
  {
    SCOPED_TRACE("refused with the service's word");
    Fixture f;
    f.service.route("POST", public_path, [](const HttpRequest&) {
      return HttpResponse::json(402, R"({"error":"price_not_accepted","retry_ms":1500})");
    });
    auto r = f.run(Guest{"p-9", 3});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (records::CommandError{"price_not_accepted", 402, 1500}));
  }
  {
    SCOPED_TRACE("refused without a word");
    Fixture f;
    f.service.route("POST", own_path, [](const HttpRequest&) { return HttpResponse::text(503, "busy"); });
    auto r = f.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (records::CommandError{"bad_answer", 503, std::nullopt}));
  }
  {
    SCOPED_TRACE("the stream ends without its end mark");
    Fixture f;
    f.service.route("POST", own_path, f.feed.handler());
    auto answer = f.start();
    f.feed.send(EventFeed::piece("half"));
    f.feed.finish();
    auto r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), records::command_error("broken_off"));
    EXPECT_EQ(f.page.got(), std::vector<std::string>{"half"});
  }
  {
    SCOPED_TRACE("an error event after three pieces in one chunk");
    Fixture f;
    f.service.route("POST", own_path, f.feed.handler());
    auto answer = f.start();
    f.feed.send(EventFeed::piece("1") + EventFeed::piece("2") + EventFeed::piece("3") +
                EventFeed::error("model crashed") + EventFeed::piece("4"));
    auto r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "broken_off");
    EXPECT_EQ(f.page.got(), (std::vector<std::string>{"1", "2", "3"}));
  }
  {
    SCOPED_TRACE("no service");
    Fixture f;
    session::Session nowhere{"http://127.0.0.1:1/api/v1", api::Client::build().value(), f.store};
    auto r = ask(nowhere, [&] { return Result<records::Drune>(*f.saved); }, "m", f.conversation, std::nullopt,
                 f.asking, f.page.sink());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), records::command_error("network"));
  }
}

// Behind a proxy the proxy's own answer to CONNECT is no reply of the service: a refusal still gives
// the service's word, and an answer still streams.
TEST(Ask, ThroughAProxyTunnel) {
  ServiceDouble service(ServiceDouble::Options{.tls = true});
  TunnelProxy proxy;
  EnvironmentValue https_proxy("https_proxy", proxy.url().c_str());
  EnvironmentValue all_proxy("ALL_PROXY", nullptr);
  EnvironmentValue no_proxy("no_proxy", nullptr);
  EnvironmentValue no_proxy_upper("NO_PROXY", nullptr);
  service.route("POST", public_path, [](const HttpRequest&) {
    return HttpResponse::json(402, R"({"error":"price_not_accepted","retry_ms":1500})");
  });
  service.route("POST", own_path, [](const HttpRequest&) {
    return HttpResponse{200, {}, EventFeed::piece("far") + EventFeed::done(), "text/event-stream"};
  });
  auto store = std::make_shared<MemoryStore>();
  store->token = "tok";
  session::Session session{api::api_base_of(service.base_url()),
                           api::Client::build(api::Client::Options{.roots = service.ca_pem()}).value(), store};
  Asking asking;
  Page page;
  auto saved = [] { return Result<records::Drune>(records::Drune{"d-1", "Home"}); };
  const std::vector<Message> question{{"user", "Hi"}};

  auto refused = ask(session, saved, "m", question, Guest{"p-9", 3}, asking, page.sink());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (records::CommandError{"price_not_accepted", 402, 1500}));

  EXPECT_EQ(code_of(ask(session, saved, "m", question, std::nullopt, asking, page.sink())), "done");
  EXPECT_EQ(page.got(), std::vector<std::string>{"far"});
  EXPECT_EQ(proxy.tunnels(), 2);
}

// The question's own time limit covers the whole exchange: before the head it is a network
// failure, while the answer streams it breaks the answer off. (660 s in the program.)
TEST(Ask, TimeLimitOfTheWholeQuestion) {
  {
    SCOPED_TRACE("before the head");
    Fixture f;
    f.feed.hold_head();
    f.service.route("POST", own_path, f.feed.handler());
    auto r = f.start(std::nullopt, 300ms).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), records::command_error("network"));
  }
  {
    SCOPED_TRACE("while streaming");
    Fixture f;
    f.service.route("POST", own_path, f.feed.handler());
    auto answer = f.start(std::nullopt, 3s);
    f.feed.send(EventFeed::piece("slow"));
    auto r = answer.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), records::command_error("broken_off"));
    EXPECT_EQ(f.page.got(), std::vector<std::string>{"slow"});
  }
}

}  // namespace
}  // namespace corvella_desktop::models
