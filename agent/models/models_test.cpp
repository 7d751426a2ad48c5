#include "agent/models/models.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/common/process.h"
#include "agent/models/events.h"
#include "agent/models/http.h"

#include "testing/double/double.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvella_agent::common::Context;
using corvella_agent::common::Status;
using corvella_testing::BodyWriter;
using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::ServiceDouble;
namespace models = corvella_agent::models;
using json = nlohmann::json;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/models_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  std::string path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string error_body(const std::string& message) {
  return json{{"error", {{"message", message}, {"type", "corvella_agent"}}}}.dump();
}

models::Set make_set(const std::vector<models::Model>& list, models::Limits limits = {}) {
  auto set = models::Set::of("models.json", list, limits);
  EXPECT_TRUE(set.has_value()) << (set ? "" : set.error().text);
  return set ? *set : models::Set{};
}

// A sender that keeps every piece.
struct Pieces {
  std::vector<std::string> got;
  models::Sender sender() {
    return [this](const std::string& p) -> Status {
      got.push_back(p);
      return {};
    };
  }
};

// Cancels a context when the test ends, however it ends (a server held by it lets go).
struct CancelAtEnd {
  corvella_agent::common::ContextPtr ctx;
  ~CancelAtEnd() { ctx->cancel(); }
};

HttpResponse events(std::string body, int status = 200) {
  HttpResponse r = HttpResponse::text(status, std::move(body));
  r.content_type = "text/event-stream";
  return r;
}

}  // namespace

TEST(ModelList, LoadReadsAndRefuses) {
  TempDir dir;
  std::string key = dir.file("key", "sk-123\n");
  std::string two_words = dir.file("key2", "sk 123");
  std::string many = "[";
  for (int i = 0; i < 17; ++i) many += std::string(i ? "," : "") + R"({"name":"m)" + std::to_string(i) + R"(","url":"http://127.0.0.1:1"})";
  many += "]";
  struct Case {
    std::string name;
    std::string content;  // empty: no file at all
    std::string error;    // empty: accepted
  };
  const std::string p = dir.path("models.json");
  std::vector<Case> cases = {
      {"no file", "", ""},
      {"object instead of list", "{}", p + " is not a list of models: "},
      {"not JSON", "[", p + " is not a list of models: "},
      {"wrong type", R"([{"name":5,"url":"http://127.0.0.1:1"}])", p + " is not a list of models: "},
      {"seventeen", many, p + " lists 17 models; at most 16"},
      {"bad name", R"([{"name":"-x","url":"http://127.0.0.1:1"}])",
       p + R"(: "-x" is not a model name (letters, digits, . _ : -, up to 80))"},
      {"name of 81", R"([{"name":")" + std::string(81, 'a') + R"(","url":"http://127.0.0.1:1"}])",
       p + ": \"" + std::string(81, 'a') + "\" is not a model name (letters, digits, . _ : -, up to 80)"},
      {"ftp url", R"([{"name":"a","url":"ftp://127.0.0.1/"}])", p + R"(: model "a" needs a url like http://127.0.0.1:8081)"},
      {"no url", R"([{"name":"a"}])", p + R"(: model "a" needs a url like http://127.0.0.1:8081)"},
      {"key over plain http elsewhere", R"([{"name":"a","url":"http://10.1.2.3:8080","api_key_file":")" + key + R"("}])",
       p + R"(: model "a" has a key, so its url must be on this machine or https)"},
      {"key on 127.0.0.1", R"([{"name":"a","url":"http://127.0.0.1:8080","api_key_file":")" + key + R"("}])", ""},
      {"key on localhost", R"([{"name":"a","url":"http://localhost:8080","api_key_file":")" + key + R"("}])", ""},
      {"key on [::1]", R"([{"name":"a","url":"http://[::1]:8080","api_key_file":")" + key + R"("}])", ""},
      {"key over https", R"([{"name":"a","url":"https://models.example:8443","api_key_file":")" + key + R"("}])", ""},
      {"key of two words", R"([{"name":"a","url":"http://127.0.0.1:8080","api_key_file":")" + two_words + R"("}])",
       p + R"(: model "a": the key file )" + two_words + " must hold one key on one line"},
      {"missing key file", R"([{"name":"a","url":"http://127.0.0.1:8080","api_key_file":"/nonexistent/k"}])",
       p + R"(: model "a": the key file /nonexistent/k could not be read)"},
      {"listed twice", R"([{"name":"a","url":"http://127.0.0.1:1"},{"name":"a","url":"http://127.0.0.1:2"}])",
       p + R"(: model "a" is listed twice)"},
      {"unknown keys", R"([{"name":"a:b_c-1.2","url":"http://127.0.0.1:1","colour":"red"}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(p);
    if (!c.content.empty()) dir.file("models.json", c.content);
    auto set = models::Set::load(p);
    if (c.error.empty()) {
      EXPECT_TRUE(set.has_value()) << set.error().text;
    } else {
      ASSERT_FALSE(set.has_value());
      EXPECT_TRUE(set.error().text.starts_with(c.error)) << set.error().text;
    }
  }
}

TEST(ModelList, ListedKeepsFileOrderAndContextSizes) {
  TempDir dir;
  std::string p = dir.file("models.json", R"([{"name":"zeta","url":"http://127.0.0.1:1","context_tokens":8192},
                                              {"name":"alpha","url":"http://127.0.0.1:2"}])");
  auto set = models::Set::load(p);
  ASSERT_TRUE(set.has_value());
  EXPECT_TRUE(set->has("zeta"));
  EXPECT_FALSE(set->has("beta"));
  auto listed = set->listed();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].to_json().dump(), R"({"name":"zeta","context_tokens":8192})");
  EXPECT_EQ(listed[1].to_json().dump(), R"({"name":"alpha","context_tokens":null})");
}

TEST(ModelProxy, PlainAnswersAndErrors) {
  ServiceDouble server;
  std::string big = R"({"a":")" + std::string(models::kMaxPlainAnswer + 1 - 8, 'x') + R"("})";
  ASSERT_EQ(big.size(), models::kMaxPlainAnswer + 1);
  std::string fits = R"({"a":")" + std::string(models::kMaxPlainAnswer - 8, 'x') + R"("})";
  HttpResponse cut = HttpResponse::json(200, R"({"choices":[1,2,3]})");
  cut.cut_body_after = 5;
  HttpResponse dropped;
  dropped.drop = true;
  HttpResponse moved = HttpResponse::json(302, R"({"moved":true})");
  moved.headers.push_back({"Location", server.base_url() + "/elsewhere"});

  struct Case {
    std::string name;
    std::string request;
    std::optional<HttpResponse> reply;  // none: the model is asked but the request must not go out
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"answer passes through", R"({"messages":[]})", HttpResponse::json(200, R"({"id":"x", "choices":[]})"), 200,
       R"({"id":"x", "choices":[]})"},
      {"server error passes through", R"({})", HttpResponse::json(500, R"({"error":"boom"})"), 500, R"({"error":"boom"})"},
      {"redirect is the answer", R"({})", moved, 302, R"({"moved":true})"},
      {"a list is no request", R"([1,2])", std::nullopt, 400, error_body("the request is not a JSON object")},
      {"not JSON at all", R"({"a":)", std::nullopt, 400, error_body("the request is not a JSON object")},
      {"answer of 1 MB and a byte", R"({})", HttpResponse::json(200, big), 502,
       error_body("the model server's answer is larger than 1 MB")},
      {"answer of exactly 1 MB", R"({})", HttpResponse::json(200, fits), 200, fits},
      {"answer not an object", R"({})", HttpResponse::json(200, R"(["a"])"), 502,
       error_body("the model server did not answer with a JSON object")},
      {"answer not JSON", R"({})", HttpResponse::text(200, "hello"), 502,
       error_body("the model server did not answer with a JSON object")},
      {"answer broken off", R"({})", cut, 502, error_body("the model server's answer could not be read")},
      {"connection dropped", R"({})", dropped, 502, error_body("the model server on this machine could not be reached")},
      // Nesting as deep as a typed decoder takes passes; one level more is refused, as is far more
      // (writing such a body again must not exhaust the stack).
      {"nested 10,000 deep", R"({"a":)" + std::string(9'999, '[') + std::string(9'999, ']') + "}",
       HttpResponse::json(200, R"({"deep":true})"), 200, R"({"deep":true})"},
      {"nested 10,001 deep", R"({"a":)" + std::string(10'000, '[') + std::string(10'000, ']') + "}", std::nullopt, 400,
       error_body("the request is not a JSON object")},
      {"nested a million deep", R"({"a":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
       std::nullopt, 400, error_body("the request is not a JSON object")},
      {"brackets inside texts do not count", R"({"a":")" + std::string(20'000, '[') + R"(\"{"})",
       HttpResponse::json(200, R"({"texts":true})"), 200, R"({"texts":true})"},
  };
  models::Set set = make_set({{.name = "m", .url = server.base_url() + "//", .served_name = ""}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear_log();
    if (c.reply) server.script("POST", "/v1/chat/completions", {*c.reply});
    auto answer = set.chat(Context::background(), "m", c.request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(server.requests_to("/v1/chat/completions").size(), c.reply ? 1u : 0u);
  }
  EXPECT_TRUE(server.requests_to("/elsewhere").empty()) << "a redirect must not be followed";

  auto unknown = set.chat(Context::background(), "other", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, error_body("this machine does not serve that model"));
}

TEST(ModelProxy, RewritesTheRequestAndSendsTheKey) {
  TempDir dir;
  ServiceDouble server;
  server.route("POST", "/base/v1/chat/completions", [](const HttpRequest&) { return HttpResponse::json(200, "{}"); });
  std::string key = dir.file("key", "  first-key \n");
  models::Set set = make_set({{.name = "owner:model", .url = server.base_url() + "/base/", .served_name = "real-name",
                               .api_key_file = key}});

  ASSERT_EQ(set.chat(Context::background(), "owner:model",
                     R"({"model":"owner:model","stream":true,"n":1,"messages":[{"role":"user","content":"hi"}]})")
                .status,
            200);
  dir.file("key", "second-key");  // a changed key takes effect at once
  Pieces pieces;
  (void)set.chat_stream(Context::background(), "owner:model", R"({"model":"owner:model"})", pieces.sender());

  auto seen = server.requests_to("/base/v1/chat/completions");
  ASSERT_EQ(seen.size(), 2u);
  // Written compactly, the keys of every object in ascending order.
  EXPECT_EQ(seen[0].body, R"({"messages":[{"content":"hi","role":"user"}],"model":"real-name","n":1,"stream":false})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer first-key");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(json::parse(seen[1].body), json::parse(R"({"model":"real-name","stream":true})"));
  EXPECT_EQ(seen[1].header("authorization"), "Bearer second-key");

  fs::remove(key);
  server.clear_log();
  auto answer = set.chat(Context::background(), "owner:model", "{}");
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, error_body("the model server's key could not be read on this machine"));
  EXPECT_TRUE(server.requests().empty());
}

TEST(ModelProxy, UnreachableSlowAndCancelled) {
  // A port that nothing listens on.
  std::string closed_url;
  {
    ServiceDouble gone;
    closed_url = gone.base_url();
  }
  ServiceDouble server;
  HttpResponse slow = HttpResponse::json(200, "{}");
  slow.delay_before_headers = 1500ms;
  server.route("POST", "/v1/chat/completions", [slow](const HttpRequest&) { return slow; });

  models::Limits quick{.chat_time = 100ms, .stream_time = 100ms};
  models::Set set = make_set({{.name = "gone", .url = closed_url}, {.name = "slow", .url = server.base_url()}}, quick);

  auto a = set.chat(Context::background(), "gone", "{}");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, error_body("the model server on this machine could not be reached"));

  auto b = set.chat(Context::background(), "slow", "{}");
  EXPECT_EQ(b.status, 504);
  EXPECT_EQ(b.body, error_body("the model server did not answer in time"));

  Pieces pieces;
  auto c = set.chat_stream(Context::background(), "slow", "{}", pieces.sender());
  EXPECT_EQ(c.status, 504);
  EXPECT_EQ(c.body, error_body("the model server did not answer in time"));

  // The caller's cancellation before any answer.
  models::Set patient = make_set({{.name = "slow", .url = server.base_url()}});
  auto ctx = Context::with_cancel(Context::background());
  std::thread canceller([&] {
    server.wait_for_requests("/v1/chat/completions", 3);
    ctx->cancel();
  });
  auto d = patient.chat(ctx, "slow", "{}");
  canceller.join();
  EXPECT_EQ(d.status, 502);
  EXPECT_EQ(d.body, error_body("the model server on this machine could not be reached"));
}

TEST(ModelProxy, StreamsEvents) {
  ServiceDouble server;
  models::Set set = make_set({{.name = "m", .url = server.base_url()}});
  // Twenty pieces of 200,008 bytes fit in 4 MiB; the twenty-first does not.
  std::string big_piece = std::string(R"({"p":")") + std::string(200'000, 'y') + R"("})";
  std::string four_over;
  for (int i = 0; i < 21; ++i) four_over += "data: " + big_piece + "\n\n";
  HttpResponse broken = events("data: {\"a\":1}\n\ndata: {\"a\":2}\n\ndata: [DONE]\n\n");
  broken.cut_body_after = 20;

  struct Case {
    std::string name;
    HttpResponse reply;
    int status;
    std::string body;
    std::vector<std::string> pieces;
    size_t piece_count = 0;  // when the pieces are too large to list
  };
  const std::string done = R"({"done":true})";
  std::vector<Case> cases = {
      {"object, junk, done", events("data: {\"a\":1}\n\ndata: not json\n\ndata: [DONE]\n\ndata: {\"late\":1}\n\n"), 200,
       done, {R"({"a":1})"}},
      {"other lines, blanks and CRLF", events(": comment\r\nevent: x\r\ndata:   {\"b\":[1]}  \r\ndata:\r\ndata: [1]\r\n\r\n"),
       200, done, {R"({"b":[1]})"}},
      {"bad JSON object", events("data: {\"a\":\n\ndata: {\"c\":3}"), 200, done, {R"({"c":3})"}},
      {"ends without done", events("data: {\"a\":1}\n\n"), 200, done, {R"({"a":1})"}},
      {"error status is whole", events(R"({"error":"busy"})", 429), 429, R"({"error":"busy"})", {}},
      {"JSON answer is whole", HttpResponse::json(200, R"({"plain":true})"), 200, R"({"plain":true})", {}},
      {"plain answer not JSON", HttpResponse::text(200, "nope"), 502,
       error_body("the model server did not answer with a JSON object"), {}},
      {"more than 4 MB", events(four_over), 502, error_body("the model's answer is larger than 4 MB"), {}, 20},
      {"line too long", events("data: {\"a\":\"" + std::string(models::kMaxLine, 'z') + "\"}\n\n"), 502,
       error_body("the model server's answer stopped before its end"), {}},
      {"broken off", broken, 502, error_body("the model server's answer stopped before its end"), {R"({"a":1})"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("POST", "/v1/chat/completions", {c.reply});
    Pieces pieces;
    auto answer = set.chat_stream(Context::background(), "m", R"({"stream":false})", pieces.sender());
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    if (c.piece_count) {
      EXPECT_EQ(pieces.got.size(), c.piece_count);
      EXPECT_TRUE(pieces.got.empty() || pieces.got.back() == big_piece);
    } else {
      EXPECT_EQ(pieces.got, c.pieces);
    }
  }
  auto last = server.requests_to("/v1/chat/completions").back();
  EXPECT_EQ(json::parse(last.body)["stream"], true);
}

TEST(ModelProxy, OnlyPayloadsThatAreJsonObjectsAreHandedOn) {
  // The pieces handed on go out without another reading, so every payload that is not one whole
  // JSON object is skipped here, however close it comes.
  ServiceDouble server;
  models::Set set = make_set({{.name = "m", .url = server.base_url()}});
  struct Case {
    std::string payload;
    bool handed_on;
  } cases[] = {
      {R"({"a":[1,{"b":null}],"c":"\u00e9\n"})", true},
      {R"({"a":"caf)" "\xc3\xa9" R"("})", true},
      {R"({})", true},
      {R"({"a":)", false},
      {R"({"a":1}{"b":2})", false},
      {R"({"a":1},)", false},
      {R"({"a":tru})", false},
      {R"({"a":01})", false},
      {R"({"a":"\q"})", false},
      {R"({"a":"\ud800"})", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"tab\there\"}", false},
      {R"({'a':1})", false},
      {R"([{"a":1}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    server.script("POST", "/v1/chat/completions", {events("data: " + c.payload + "\n\ndata: [DONE]\n\n")});
    Pieces pieces;
    auto answer = set.chat_stream(Context::background(), "m", "{}", pieces.sender());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(pieces.got, c.handed_on ? std::vector<std::string>{c.payload} : std::vector<std::string>{});
  }
}

TEST(ModelProxy, StreamStopsOnSenderFailureCancelAndTimeLimit) {
  // The server holds a stalled stream until the test ends.
  auto stall_end = Context::with_cancel(Context::background());
  ServiceDouble server;
  server.route("POST", "/v1/chat/completions", [stall_end](const HttpRequest& r) {
    HttpResponse res;
    res.content_type = "text/event-stream";
    bool stall = r.body.find("stall") != std::string::npos;
    res.stream = [stall, stall_end](BodyWriter& w) {
      for (int i = 0; i < 3; ++i) {
        if (!w.write("data: {\"n\":" + std::to_string(i) + "}\n\n")) return;
      }
      if (stall) stall_end->wait();
      w.write("data: [DONE]\n\n");
    };
    return res;
  });
  CancelAtEnd release_at_end{stall_end};
  models::Set set = make_set({{.name = "m", .url = server.base_url()}});

  int calls = 0;
  auto refusing = [&](const std::string&) -> Status {
    if (++calls == 2) return corvella_agent::common::fail("the link is gone");
    return {};
  };
  auto a = set.chat_stream(Context::background(), "m", "{}", refusing);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, error_body("the answer could not be sent on"));
  EXPECT_EQ(calls, 2);

  auto ctx = Context::with_cancel(Context::background());
  std::vector<std::string> got;
  auto b = set.chat_stream(ctx, "m", R"({"stall":1})", [&](const std::string& p) -> Status {
    got.push_back(p);
    if (got.size() == 3) ctx->cancel();
    return {};
  });
  EXPECT_EQ(b.status, 502);
  EXPECT_EQ(b.body, error_body("the model server's answer stopped before its end"));
  EXPECT_EQ(got.size(), 3u);

  models::Set quick = make_set({{.name = "m", .url = server.base_url()}}, {.chat_time = 110s, .stream_time = 500ms});
  Pieces pieces;
  auto c = quick.chat_stream(Context::background(), "m", R"({"stall":1})", pieces.sender());
  EXPECT_EQ(c.status, 504);
  EXPECT_EQ(c.body, error_body("the model server did not finish in time"));
  EXPECT_LE(pieces.got.size(), 3u);
}

TEST(ModelProxy, ProblemBodyIsCompactWithSortedKeys) {
  auto p = models::problem(503, "this machine is paused by its owner");
  EXPECT_EQ(p.status, 503);
  EXPECT_EQ(p.body, R"({"error":{"message":"this machine is paused by its owner","type":"corvella_agent"}})");
}

TEST(ModelProxy, OwnersServerProcessWithKey) {
  // The model runtime stand-in plays an owner's model server that checks a bearer key.
  TempDir dir;
  std::string key = dir.file("key", "owner-secret\n");
  std::string model = dir.file("m.gguf", "weights");
  int port = 0;
  {
    ServiceDouble probe;  // a port that was free a moment ago
    port = probe.port();
  }
  corvella_agent::common::Command cmd;
  cmd.argv = {std::string(CORVELLA_STANDINS) + "/llama-server", "-m", model, "--port", std::to_string(port),
              "--alias", "served", "--api-key-file", key};
  cmd.capture_stdout = cmd.capture_stderr = false;
  auto server = corvella_agent::common::Process::start(cmd);
  ASSERT_TRUE(server.has_value()) << server.error().text;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string list = dir.file("models.json", R"([{"name":"mine","url":")" + base + R"(/","served_name":"served",)"
                                                 R"("context_tokens":32768,"api_key_file":")" + key + R"("}])");
  auto set = models::Set::load(list);
  ASSERT_TRUE(set.has_value()) << set.error().text;

  // Wait until it listens: until then the proxy answers 502.
  models::Answer plain;
  for (int i = 0; i < 600; ++i) {
    plain = set->chat(Context::background(), "mine", R"({"messages":[],"max_tokens":2})");
    if (plain.status != 502) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(json::parse(plain.body)["model"], "served");

  Pieces pieces;
  auto streamed = set->chat_stream(Context::background(), "mine", R"({"messages":[],"max_tokens":4})", pieces.sender());
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body, R"({"done":true})");
  ASSERT_EQ(pieces.got.size(), 4u);
  EXPECT_EQ(json::parse(pieces.got[3])["choices"][0]["delta"]["content"], "piece3 ");

  // A key the server does not know: its refusal passes through.
  dir.file("key", "another-key");
  auto refused = set->chat(Context::background(), "mine", "{}");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(json::parse(refused.body)["error"]["message"], "Invalid API Key");
}

TEST(ModelHttp, HeadArrivesBeforeTheBody) {
  // The server holds the body back until the client has seen the headers (or a long while has
  // passed): an answer counts as come with its headers, so a stream that is cancelled or runs out
  // of time before its first piece has stopped before its end rather than never answered.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool served_after_head = false;
  ServiceDouble server;
  server.route("POST", "/v1/chat/completions", [&](const HttpRequest&) {
    HttpResponse res;
    res.content_type = "text/event-stream";
    res.stream = [&](BodyWriter& w) {
      {
        std::unique_lock lock(mu);
        served_after_head = cv.wait_for(lock, 30s, [&] { return released; });
      }
      w.write("data: {\"a\":1}\n\n");
    };
    return res;
  });
  namespace http = corvella_agent::models::http;
  http::Request req;
  req.method = "POST";
  req.url = server.base_url() + "/v1/chat/completions";
  req.body = "{}";
  http::Head seen;
  std::string body;
  http::Handlers handlers;
  handlers.on_head = [&](const http::Head& head) {
    seen = head;
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  auto out = http::perform(req, Context::background(), handlers);
  EXPECT_EQ(out.end, http::End::complete);
  EXPECT_TRUE(served_after_head) << "the headers were handed over only with the body";
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.content_type, "text/event-stream");
  EXPECT_EQ(body, "data: {\"a\":1}\n\n");
}

TEST(ModelHttp, QuickPiecesAreReadTogetherALoneOneAtOnceAndACancelEndsTheWait) {
  // 40 pieces 2 ms apart, then one alone after 600 ms; with "stall" in the request the server
  // stops after the quick pieces until the test ends.
  using Clock = std::chrono::steady_clock;
  std::atomic<int64_t> lone_written{0};
  auto stall_end = Context::with_cancel(Context::background());
  ServiceDouble server;
  server.route("POST", "/v1/chat/completions", [&](const HttpRequest& r) {
    bool stall = r.body.find("stall") != std::string::npos;
    HttpResponse res;
    res.content_type = "text/event-stream";
    res.stream = [&, stall](BodyWriter& w) {
      for (int i = 0; i < 40; ++i) {
        if (!w.write("data: {\"n\":" + std::to_string(i) + "}\n\n")) return;
        std::this_thread::sleep_for(2ms);
      }
      if (stall) {
        stall_end->wait();
        return;
      }
      std::this_thread::sleep_for(600ms);
      lone_written = Clock::now().time_since_epoch().count();
      w.write("data: {\"n\":\"lone\"}\n\n");
    };
    return res;
  });
  CancelAtEnd release_at_end{stall_end};

  namespace http = corvella_agent::models::http;
  http::Request req;
  req.method = "POST";
  req.url = server.base_url() + "/v1/chat/completions";
  req.body = "{}";
  req.gather = 200ms;
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "data: {\"n\":" + std::to_string(i) + "}\n\n";
  const std::string lone = "data: {\"n\":\"lone\"}\n\n";

  // libcurl hands over each chunk of the body on its own, so what one read took shows as calls
  // that follow each other at once; a call 1 ms or more after the one before is a new read.
  std::string body;
  int reads = 0;
  Clock::time_point last{};
  int64_t lone_read = 0;
  http::Handlers handlers;
  handlers.on_data = [&](std::string_view piece) {
    auto now = Clock::now();
    body.append(piece);
    if (body.size() <= expected.size() && now - last >= 1ms) ++reads;
    last = now;
    if (body.ends_with(lone)) lone_read = now.time_since_epoch().count();
    return true;
  };
  auto out = http::perform(req, Context::background(), handlers);
  EXPECT_EQ(out.end, http::End::complete);
  EXPECT_EQ(body, expected + lone);
  // Read one by one, the quick pieces would take about 40 reads; gathered, a few.
  EXPECT_LE(reads, 12) << "the quick pieces were not read together";
  ASSERT_NE(lone_read, 0);
  EXPECT_LT(std::chrono::nanoseconds(lone_read - lone_written.load()), 100ms) << "a piece that came alone waited";

  // A cancel while the pieces gather ends the exchange at once, not when the wait is over.
  req.body = R"({"stall":1})";
  req.gather = 30s;
  auto ctx = Context::with_cancel(Context::background());
  body.clear();
  handlers.on_data = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  // By then the quick pieces have begun and the exchange waits for more of them to gather.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  auto started = Clock::now();
  auto cut = http::perform(req, ctx, handlers);
  auto took = Clock::now() - started;
  canceller.join();
  EXPECT_EQ(cut.end, http::End::cancelled);
  EXPECT_LT(took, 800ms) << "the cancel waited for the gathering to end";
  EXPECT_FALSE(body.empty());
}

TEST(ModelProxy, LoopbackServersNeverGoThroughAProxy) {
  // A proxy from the environment must not see requests to this machine's own servers, whose keys
  // may travel over plain http.
  TempDir dir;
  std::string key = dir.file("key", "loopback-secret");
  ServiceDouble proxy;
  // A proxied request names its whole address as its target.
  proxy.route("POST", "http://models.example:8081/v1/chat/completions",
              [](const HttpRequest&) { return HttpResponse::json(200, R"({"proxied":true})"); });
  int closed_port = 0;
  {
    ServiceDouble gone;
    closed_port = gone.port();
  }
  struct Saved {
    std::vector<std::pair<const char*, std::optional<std::string>>> vars;
    Saved() {
      for (const char* n : {"http_proxy", "no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(n);
        vars.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      }
    }
    ~Saved() {
      for (const auto& [n, v] : vars) {
        if (v) ::setenv(n, v->c_str(), 1);
        else ::unsetenv(n);
      }
    }
  } saved;
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  for (std::string host : {"127.0.0.1", "127.0.0.2", "127.45.6.7", "localhost"}) {
    SCOPED_TRACE(host);
    models::Set set = make_set({{.name = "m", .url = "http://" + host + ":" + std::to_string(closed_port),
                                 .api_key_file = key}});
    auto answer = set.chat(Context::background(), "m", "{}");
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, error_body("the model server on this machine could not be reached"));
  }
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front().target;

  // Elsewhere the proxy is used as usual.
  models::Set far = make_set({{.name = "m", .url = "http://models.example:8081"}});
  auto answer = far.chat(Context::background(), "m", "{}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"proxied":true})");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://models.example:8081/v1/chat/completions");
}

// A line may hold kMaxLine bytes before its CRLF however the stream is cut, also when the cut falls
// between the carriage return and the line feed; one byte more is refused in every cut.
TEST(EventSplitter, TheLongestLineReadsTheSameInEveryCut) {
  const std::string head = "data: {\"a\":\"";
  const std::string tail = "\"}";
  auto line_of = [&](size_t size) { return head + std::string(size - head.size() - tail.size(), 'z') + tail; };
  struct Row {
    const char* name;
    size_t size;
    bool read;
  };
  for (const Row& row : {Row{"longest", models::kMaxLine, true}, Row{"one byte more", models::kMaxLine + 1, false}}) {
    const std::string line = line_of(row.size);
    for (const std::string& end : {std::string("\r\ndata: [DONE]\n"), std::string("\r")}) {
      const std::string stream = line + end;
      for (size_t cut : {size_t{0}, row.size - 1, row.size, row.size + 1, row.size + 2}) {
        SCOPED_TRACE(std::string(row.name) + (end.size() == 1 ? ", last line" : "") + ", cut at " +
                     std::to_string(cut));
        std::vector<std::string> sent;
        models::Sender send = [&](const std::string& piece) -> Status {
          sent.push_back(piece);
          return {};
        };
        models::EventSplitter events(send);
        bool go_on = cut == 0 || cut >= stream.size()
                         ? events.take(stream)
                         : events.take(std::string_view(stream).substr(0, cut)) &&
                               events.take(std::string_view(stream).substr(cut));
        if (go_on) events.finish();
        EXPECT_EQ(sent.size(), row.read ? 1u : 0u);
        if (row.read && !sent.empty()) EXPECT_EQ(sent[0], line.substr(6));
      }
    }
  }
}
