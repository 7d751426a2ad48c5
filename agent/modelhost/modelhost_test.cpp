#include "agent/modelhost/modelhost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "testing/double/double.h"
#include "testing/double/model_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvella_agent::common::Context;
using corvella_agent::common::ContextPtr;
using corvella_agent::common::Status;
using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::model_file;
using corvella_testing::ModelFileOptions;
using corvella_testing::ServiceDouble;
using corvella_testing::sha256_hex;
namespace modelhost = corvella_agent::modelhost;
namespace models = corvella_agent::models;
using json = nlohmann::json;

namespace {

const std::string kRuntime = std::string(CORVELLA_STANDINS) + "/llama-server";

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string content_of(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 23);
  return s;
}

// Polls a condition that another thread makes true; gives up after a generous while.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A gate that handlers of the file host wait at until the test opens it.
class Gate {
 public:
  ~Gate() { open(); }  // never leaves a handler of the file host waiting
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_reached(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return reached_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool reached_ = false;
};

// Every state change the host reports, in order.
class States {
 public:
  void add(const std::string& name, const std::string& state, const std::string& detail) {
    std::lock_guard lock(mu_);
    seen_.push_back({name, state, detail});
    cv_.notify_all();
  }
  // Waits until `name` has reached `state` `count` times.
  bool wait(const std::string& name, const std::string& state, int count = 1, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_locked(name, state) >= count; });
  }
  int count(const std::string& name, const std::string& state) {
    std::lock_guard lock(mu_);
    return count_locked(name, state);
  }
  // The states of `name` with repeats in a row folded; "state: detail" when there is a detail.
  std::vector<std::string> of(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : seen_) {
      if (e.name != name) continue;
      std::string s = e.detail.empty() ? e.state : e.state + ": " + e.detail;
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }

 private:
  struct Entry {
    std::string name, state, detail;
  };
  int count_locked(const std::string& name, const std::string& state) {
    int n = 0;
    for (const auto& e : seen_) n += e.name == name && e.state == state;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> seen_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/modelhost_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Fixture {
  TempDir tmp;
  std::string dir = tmp.path() + "/models";
  std::string runtime_log = tmp.path() + "/runtime.log";
  ServiceDouble files{ServiceDouble::Options{.tls = true}};
  States states;
  std::mutex log_mu;
  std::vector<std::string> logs;

  modelhost::Config config() {
    modelhost::Config c;
    c.dir = dir;
    c.runtime = kRuntime;
    c.runtime_args = {"--standin-log", runtime_log};
    c.hosts = {"127.0.0.1"};
    c.ca_file = files.ca_file();
    c.timing.progress = 1ms;
    c.timing.restart_step = 10ms;
    c.timing.health_every = 20ms;
    c.timing.start_wait = 30s;
    c.observer = [this](const std::string& n, const std::string& s, const std::string& d) { states.add(n, s, d); };
    c.logf = [this](const std::string& line) {
      std::lock_guard lock(log_mu);
      logs.push_back(line);
    };
    return c;
  }

  modelhost::Spec spec(const std::string& name, const std::string& content, const std::string& path = "/m/model.gguf") {
    return {name, files.base_url() + path, sha256_hex(content), static_cast<int64_t>(content.size()), 0};
  }

  std::vector<json> runtime_starts() {
    std::vector<json> out;
    std::istringstream in(read(runtime_log));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  bool logged(const std::string& text) {
    std::lock_guard lock(log_mu);
    for (const auto& l : logs) {
      if (l == text) return true;
    }
    return false;
  }
};

std::string installed_text(const std::vector<std::pair<modelhost::Spec, bool>>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [s, verified] : list) {
    out.push_back({{"name", s.name}, {"url", s.url}, {"sha256", s.sha256}, {"size_bytes", s.size_bytes},
                   {"context_tokens", s.context_tokens}, {"verified", verified}});
  }
  return out.dump(2);
}

bool process_alive(int pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(ModelHost, InstallDownloadsVerifiesStartsAndServes) {
  Fixture f;
  const std::string content = content_of(300'000);
  Gate gate;
  f.files.route("GET", "/m/model.gguf", model_file(std::make_shared<std::string>(content),
                                                   {.before_piece = [&](size_t at) {
                                                      if (at == 131072) gate.wait();
                                                    },
                                                    .piece = 65536}));
  modelhost::Host host(f.config());
  auto life = Context::with_cancel(Context::background());
  ASSERT_TRUE(host.start(life).has_value());
  modelhost::Spec spec = f.spec("org:model", content);
  ASSERT_TRUE(host.install(spec).has_value());

  // Held in the middle of the file: the report shows the bytes so far.
  ASSERT_TRUE(gate.wait_reached());
  ASSERT_TRUE(eventually([&] { return host.report().installs.at(0).done_bytes == 131072; }));
  auto mid = host.report().to_json();
  EXPECT_EQ(mid["installs"][0]["state"], "downloading");
  EXPECT_EQ(mid["installs"][0]["total_bytes"], 300000);
  EXPECT_TRUE(mid["models"].empty());
  const std::string not_ready =
      R"({"error":{"message":"this model is not ready on the machine yet","type":"corvella_agent"}})";
  auto early = host.chat_stream(Context::background(), "org:model", "{}", nullptr);
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->status, 503);
  EXPECT_EQ(early->body, not_ready);
  gate.open();

  ASSERT_TRUE(f.states.wait("org:model", "ready")) << ::testing::PrintToString(f.states.of("org:model"));
  EXPECT_EQ(f.states.of("org:model"), (std::vector<std::string>{"downloading", "verifying", "starting", "ready"}));
  EXPECT_TRUE(f.logged("model org:model is answering on this machine"));

  // Files: the model under its name with '_' for ':', no partial file, a fresh key.
  const std::string model_path = f.dir + "/org_model.gguf";
  const std::string key_path = f.dir + "/org_model.key";
  EXPECT_EQ(read(model_path), content);
  EXPECT_FALSE(fs::exists(model_path + ".part"));
  std::string key = read(key_path);
  ASSERT_EQ(key.size(), 65u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(key.back(), '\n');
  struct stat st{};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  spec.context_tokens = 4096;
  EXPECT_EQ(read(f.dir + "/installed.json"), installed_text({{spec, true}}));

  // The runtime got its flags in order, then the extra arguments.
  auto starts = f.runtime_starts();
  ASSERT_EQ(starts.size(), 1u);
  auto argv = starts[0]["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 5),
            (std::vector<std::string>{"-m", model_path, "--host", "127.0.0.1", "--port"}));
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 6, argv.end()),
            (std::vector<std::string>{"--alias", "org:model", "-c", "4096", "--api-key-file", key_path,
                                      "--standin-log", f.runtime_log}));
  EXPECT_EQ(starts[0]["key"], key);

  EXPECT_EQ(host.report().to_json().dump(),
            R"({"runtime":true,"models":[{"name":"org:model","context_tokens":4096}],)"
            R"("installs":[{"name":"org:model","state":"ready","done_bytes":300000,"total_bytes":300000}]})");

  // Inference, plain and streamed, with the key the runtime checks.
  auto plain = host.chat_stream(Context::background(), "org:model", R"({"messages":[],"max_tokens":2})", nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 200);
  EXPECT_NE(plain->body.find("piece1"), std::string::npos);
  std::vector<std::string> pieces;
  models::Sender keep = [&](const std::string& p) -> Status {
    pieces.push_back(p);
    return {};
  };
  auto streamed = host.chat_stream(Context::background(), "org:model", R"({"messages":[],"max_tokens":3})", &keep);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->body, R"({"done":true})");
  EXPECT_EQ(pieces.size(), 3u);
  EXPECT_FALSE(host.chat_stream(Context::background(), "other", "{}", nullptr).has_value());

  // Pause: returns once the runtime is gone; inference answers 503 meanwhile.
  int pid = starts[0]["pid"];
  host.pause();
  EXPECT_FALSE(process_alive(pid));
  auto paused = host.report().installs.at(0);
  EXPECT_EQ(paused.state, "starting");
  EXPECT_EQ(paused.detail, "paused on this machine by its owner");
  auto refused = host.chat_stream(Context::background(), "org:model", "{}", nullptr);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, not_ready);

  // Resume: the verified file is used as it is, with a new key.
  host.resume();
  ASSERT_TRUE(f.states.wait("org:model", "ready", 2));
  EXPECT_EQ(f.files.requests_to("/m/model.gguf").size(), 1u);
  starts = f.runtime_starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1]["key"], starts[0]["key"]);
  EXPECT_EQ(starts[1]["key"], read(key_path));

  // Removal: files go once the runtime has stopped.
  ASSERT_TRUE(host.remove("org:model").has_value());
  EXPECT_EQ(read(f.dir + "/installed.json"), "[]");
  EXPECT_TRUE(eventually([&] { return !fs::exists(model_path) && !fs::exists(key_path); }));
  EXPECT_FALSE(process_alive(starts[1]["pid"]));
  EXPECT_EQ(host.report().to_json().dump(), R"({"runtime":true,"models":[],"installs":[]})");
}

TEST(ModelHost, OrdersAreRefusedWithTheirWords) {
  Fixture f;
  const std::string content = content_of(1000);
  auto config = f.config();
  config.is_taken = [](const std::string& name) { return name == "owners-model"; };
  modelhost::Host host(config);
  {
    modelhost::Host not_started(config);
    EXPECT_EQ(not_started.install(f.spec("a", content)).error().text, "no_runtime");
    EXPECT_EQ(not_started.remove("a").error().text, "not_found");
  }
  host.pause();  // accepted models stay parked: this test is about the orders alone
  ASSERT_TRUE(host.start(Context::background()).has_value());

  auto with = [&](auto change) {
    modelhost::Spec s = f.spec("m", content);
    change(s);
    return s;
  };
  struct Case {
    std::string name;
    modelhost::Spec spec;
    std::string refusal;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"bad name", with([](auto& s) { s.name = "-m"; }), "invalid"},
      {"name of 81", with([](auto& s) { s.name = std::string(81, 'm'); }), "invalid"},
      {"upper-case digest", with([](auto& s) { for (auto& c : s.sha256) c = static_cast<char>(std::toupper(c)); }), "invalid"},
      {"short digest", with([](auto& s) { s.sha256.pop_back(); }), "invalid"},
      {"size 0", with([](auto& s) { s.size_bytes = 0; }), "invalid"},
      {"size over 64 GiB", with([](auto& s) { s.size_bytes = modelhost::kMaxModelBytes + 1; }), "invalid"},
      {"context 255", with([](auto& s) { s.context_tokens = 255; }), "invalid"},
      {"context 1000001", with([](auto& s) { s.context_tokens = 1'000'001; }), "invalid"},
      {"plain http", with([&](auto& s) { s.url = "http://127.0.0.1:" + std::to_string(f.files.port()) + "/m"; }), "invalid"},
      {"user information", with([&](auto& s) { s.url = "https://me:pw@127.0.0.1:" + std::to_string(f.files.port()) + "/m"; }), "invalid"},
      {"another host", with([](auto& s) { s.url = "https://models.example/m"; }), "invalid"},
      {"not a url", with([](auto& s) { s.url = "::"; }), "invalid"},
      {"owner's name", with([](auto& s) { s.name = "owners-model"; }), "taken"},
      {"first", with([](auto& s) { s.name = "a:b"; }), ""},
      {"same files as the first", with([](auto& s) { s.name = "a_b"; }), "taken"},
      {"context 0", with([](auto& s) { s.name = "c"; }), ""},
      {"largest", with([](auto& s) { s.name = "d"; s.size_bytes = modelhost::kMaxModelBytes; s.context_tokens = 1'000'000; }), ""},
      {"fourth", with([](auto& s) { s.name = "e"; s.context_tokens = 256; }), ""},
      {"fifth", with([](auto& s) { s.name = "f"; }), "too_many"},
      {"one of the four again, changed", with([](auto& s) { s.name = "c"; s.context_tokens = 9999; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = host.install(c.spec);
    EXPECT_EQ(result ? std::string() : result.error().text, c.refusal);
  }
  auto report = host.report();
  std::vector<std::string> names;
  for (const auto& s : report.installs) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a:b", "c", "d", "e"}));
  auto saved = json::parse(read(f.dir + "/installed.json"));
  EXPECT_EQ(saved[1]["context_tokens"], 4096) << "0 means 4096, and a repeated order changes nothing";

  EXPECT_EQ(host.remove("zzz").error().text, "not_found");
  EXPECT_TRUE(host.remove("e").has_value());
  EXPECT_TRUE(host.install(with([](auto& s) { s.name = "f"; })).has_value());

  // An order that cannot be written to disk is refused, and nothing changes.
  fs::remove(f.dir + "/installed.json");
  fs::create_directory(f.dir + "/installed.json");
  EXPECT_EQ(host.remove("f").error().text, "not_saved");
  EXPECT_EQ(host.install(with([](auto& s) { s.name = "g"; })).error().text, "too_many");
  EXPECT_TRUE(host.remove("c").error().text == "not_saved");
  EXPECT_EQ(host.report().installs.size(), 4u);
}

TEST(ModelHost, OrdersFromTheLink) {
  Fixture f;
  modelhost::Host host(f.config());
  host.pause();
  ASSERT_TRUE(host.start(Context::background()).has_value());
  const std::string content = content_of(10);
  auto good = json{{"name", "m"}, {"url", f.files.base_url() + "/m"}, {"sha256", sha256_hex(content)},
                   {"size_bytes", 10}, {"context_tokens", 0}, {"extra", 1}};
  struct Case {
    std::string name;
    modelhost::Host* host;
    std::string verb;
    std::string order;
    std::string outcome;  // empty: ok
  };
  std::vector<Case> cases = {
      {"install", &host, "install", good.dump(), ""},
      {"not JSON", &host, "install", "{", "invalid"},
      {"a list", &host, "install", "[]", "invalid"},
      {"size as text", &host, "install", R"({"name":"m","size_bytes":"10"})", "invalid"},
      {"size with a fraction", &host, "install", R"({"name":"m","size_bytes":10.5})", "invalid"},
      {"missing fields", &host, "install", R"({"name":"n"})", "invalid"},
      {"another verb", &host, "update", good.dump(), "invalid"},
      {"remove unknown", &host, "remove", R"({"name":"x"})", "not_found"},
      {"remove name not text", &host, "remove", R"({"name":5})", "invalid"},
      {"remove", &host, "remove", R"({"name":"m"})", ""},
      {"no host: install", nullptr, "install", good.dump(), "no_runtime"},
      {"no host: remove", nullptr, "remove", R"({"name":"m"})", "not_found"},
      {"no host: bad order", nullptr, "install", "{", "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = modelhost::order(c.host, c.verb, c.order);
    EXPECT_EQ(result ? std::string() : result.error().text, c.outcome);
  }
}

TEST(ModelHost, StartReadsInstalledList) {
  Fixture f;
  fs::create_directories(f.dir);
  const std::string content = content_of(5000);
  // A model whose verified file is in place starts without a download.
  write(f.dir + "/ready_one.gguf", content);
  auto ready = f.spec("ready:one", content);
  ready.context_tokens = 2048;
  auto broken = f.spec("broken", content);
  broken.sha256 = "XYZ";
  auto zero_context = f.spec("zero", content);
  auto taken = f.spec("owners", content);
  taken.context_tokens = 4096;
  auto clash = f.spec("ready_one", content);
  clash.context_tokens = 4096;
  std::vector<std::pair<modelhost::Spec, bool>> list = {{ready, true}, {broken, false}, {zero_context, false},
                                                        {taken, false}, {clash, false}};
  for (const char* n : {"b2", "b3", "b4", "b5"}) {
    auto s = f.spec(n, content);
    s.context_tokens = 4096;
    list.push_back({s, false});
  }
  write(f.dir + "/installed.json", installed_text(list));
  write(f.dir + "/owners.gguf", "kept");

  auto config = f.config();
  config.is_taken = [](const std::string& n) { return n == "owners"; };
  modelhost::Host host(config);
  host.pause();  // the models after the first stay parked
  ASSERT_TRUE(host.start(Context::background()).has_value());
  std::vector<std::string> names;
  for (const auto& s : host.report().installs) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ready:one", "b2", "b3", "b4"}));
  EXPECT_EQ(read(f.dir + "/installed.json"), installed_text(list)) << "not rewritten at start";
  EXPECT_EQ(read(f.dir + "/owners.gguf"), "kept");

  host.resume();
  ASSERT_TRUE(f.states.wait("ready:one", "ready"));
  EXPECT_EQ(f.states.of("ready:one"), (std::vector<std::string>{"starting", "ready"}));
  EXPECT_EQ(host.report().installs[0].done_bytes, 0) << "nothing was downloaded in this run";
  EXPECT_TRUE(f.files.requests_to("/m/model.gguf").size() <= 3u);  // only the three others fetch

  // Damaged lists stop the host; an empty file is no list at all.
  struct Case {
    std::string content;
    bool starts;
  };
  const std::string deep = "[" + std::string(200'000, '[') + std::string(200'000, ']') + "]";
  for (const auto& c : std::vector<Case>{{"{}", false}, {"[1]", false}, {R"([{"name":5}])", false}, {"[", false},
                                        {"", true}, {"[]", true}, {"null", true}, {deep, false}}) {
    SCOPED_TRACE(c.content.substr(0, 40));
    TempDir other;
    fs::create_directories(other.path() + "/m");
    write(other.path() + "/m/installed.json", c.content);
    auto cfg = f.config();
    cfg.dir = other.path() + "/m";
    modelhost::Host h(cfg);
    auto started = h.start(Context::background());
    EXPECT_EQ(started.has_value(), c.starts);
    if (!c.starts) {
      EXPECT_EQ(started.error().text, cfg.dir + "/installed.json is damaged; remove it to start with no hosted models");
    }
  }
  auto missing = f.config();
  missing.runtime = f.tmp.path() + "/no-such-runtime";
  modelhost::Host none(missing);
  EXPECT_EQ(none.start(Context::background()).error().text, "the model runtime " + missing.runtime + " is not there");
}

TEST(ModelHost, ResumesAnInterruptedDownload) {
  for (bool honour_range : {true, false}) {
    SCOPED_TRACE(honour_range ? "the store resumes (206)" : "the store starts again (200)");
    Fixture f;
    const std::string content = content_of(200'000);
    auto shared = std::make_shared<std::string>(content);
    f.files.route("GET", "/m/model.gguf", model_file(shared, {.cut_after = 70'000}));
    modelhost::Host host(f.config());
    ASSERT_TRUE(host.start(Context::background()).has_value());
    ASSERT_TRUE(host.install(f.spec("m", content)).has_value());
    ASSERT_TRUE(f.states.wait("m", "failed"));
    auto failed = host.report().installs.at(0);
    EXPECT_EQ(failed.detail, "the download stopped before the end; ask again to go on from there");
    EXPECT_EQ(failed.done_bytes, 70'000);
    EXPECT_EQ(fs::file_size(f.dir + "/m.gguf.part"), 70'000u);

    f.files.route("GET", "/m/model.gguf", model_file(shared, {.honour_range = honour_range}));
    ASSERT_TRUE(host.install(f.spec("m", content)).has_value()) << "a failed model is ordered anew";
    ASSERT_TRUE(f.states.wait("m", "ready"));
    auto requests = f.files.requests_to("/m/model.gguf");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("range"), "");
    EXPECT_EQ(requests[1].header("range"), "bytes=70000-");
    EXPECT_EQ(read(f.dir + "/m.gguf"), content);
  }
}

TEST(ModelHost, PartialFileAlreadyThere) {
  const std::string content = content_of(50'000);
  struct Case {
    std::string name;
    std::string partial;
    std::string range;  // of the one request; "none" when no request goes out
  };
  std::vector<Case> cases = {
      {"larger than ordered", content + "extra", ""},
      {"complete", content, "none"},
      {"complete but wrong", content_of(50'000, 'b'), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.files.route("GET", "/m/model.gguf", model_file(std::make_shared<std::string>(content)));
    fs::create_directories(f.dir);
    write(f.dir + "/m.gguf.part", c.partial);
    modelhost::Host host(f.config());
    ASSERT_TRUE(host.start(Context::background()).has_value());
    ASSERT_TRUE(host.install(f.spec("m", content)).has_value());
    bool wrong = c.partial.size() == content.size() && c.partial != content;
    ASSERT_TRUE(f.states.wait("m", wrong ? "failed" : "ready"));
    auto requests = f.files.requests_to("/m/model.gguf");
    if (c.range == "none") {
      EXPECT_TRUE(requests.empty());
      EXPECT_EQ(f.states.of("m").at(1), wrong ? "verifying" : "verifying");
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].header("range"), c.range);
    }
    if (wrong) {
      EXPECT_EQ(host.report().installs[0].detail, "the downloaded file is not the one that was ordered; it was deleted");
      EXPECT_FALSE(fs::exists(f.dir + "/m.gguf.part"));
    } else {
      EXPECT_EQ(read(f.dir + "/m.gguf"), content);
    }
  }
}

TEST(ModelHost, DownloadFailures) {
  const std::string content = content_of(100'000);
  auto shared = std::make_shared<std::string>(content);
  struct Case {
    std::string name;
    std::function<void(Fixture&, modelhost::Config&, modelhost::Spec&, Gate&)> arrange;
    std::string detail;
    std::optional<size_t> partial;  // size of the partial file left; none: no partial file
  };
  std::vector<Case> cases = {
      {"not found",
       [&](Fixture& f, auto&, auto&, Gate&) { f.files.route("GET", "/m/model.gguf", [](const HttpRequest&) {
           return HttpResponse::json(404, "{}");
         }); },
       "the model could not be downloaded (the store answered 404)", std::nullopt},
      {"more bytes than ordered",
       [&](Fixture& f, auto&, modelhost::Spec& s, Gate&) {
         f.files.route("GET", "/m/model.gguf", model_file(shared));
         s.size_bytes = 60'000;
       },
       "the download is larger than the file that was ordered; it was deleted", std::nullopt},
      {"digest differs",
       [&](Fixture& f, auto&, modelhost::Spec& s, Gate&) {
         f.files.route("GET", "/m/model.gguf", model_file(shared));
         s.sha256 = sha256_hex("something else");
       },
       "the downloaded file is not the one that was ordered; it was deleted", std::nullopt},
      {"redirect to plain http",
       [&](Fixture& f, auto&, auto&, Gate&) {
         f.files.route("GET", "/m/model.gguf", [&f](const HttpRequest&) {
           HttpResponse r = HttpResponse::text(302, "");
           r.headers.push_back({"Location", "http://127.0.0.1:" + std::to_string(f.files.port()) + "/plain"});
           return r;
         });
       },
       "the model could not be downloaded", std::nullopt},
      {"five redirects",
       [&](Fixture& f, auto&, auto&, Gate&) {
         for (int i = 0; i < 5; ++i) {
           std::string from = i == 0 ? "/m/model.gguf" : "/r" + std::to_string(i);
           std::string to = f.files.base_url() + "/r" + std::to_string(i + 1);
           f.files.route("GET", from, [to](const HttpRequest&) {
             HttpResponse r = HttpResponse::text(302, "");
             r.headers.push_back({"Location", to});
             return r;
           });
         }
         f.files.route("GET", "/r5", model_file(shared));
       },
       "the model could not be downloaded", std::nullopt},
      {"untrusted certificate",
       [&](Fixture& f, modelhost::Config& c, auto&, Gate&) {
         f.files.route("GET", "/m/model.gguf", model_file(shared));
         c.ca_file.clear();  // the system's trust store does not know the test authority
       },
       "the model could not be downloaded", std::nullopt},
      {"stalls",
       [&](Fixture& f, modelhost::Config& c, auto&, Gate& gate) {
         f.files.route("GET", "/m/model.gguf", model_file(shared, {.before_piece = [&gate](size_t at) {
                                                                     if (at > 0) gate.wait();
                                                                   },
                                                                   .piece = 30'000}));
         c.timing.low_speed_time = 1s;
       },
       "the download stopped before the end; ask again to go on from there", 30'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Gate gate;  // after the fixture, so that it opens before the file host stops
    auto config = f.config();
    auto spec = f.spec("m", content);
    c.arrange(f, config, spec, gate);
    {
      modelhost::Host host(config);
      ASSERT_TRUE(host.start(Context::background()).has_value());
      ASSERT_TRUE(host.install(spec).has_value());
      ASSERT_TRUE(f.states.wait("m", "failed"));
      EXPECT_EQ(host.report().installs.at(0).detail, c.detail);
      EXPECT_TRUE(f.logged("model m: " + c.detail));
      EXPECT_FALSE(fs::exists(f.dir + "/m.gguf"));
      if (c.partial) {
        EXPECT_EQ(fs::file_size(f.dir + "/m.gguf.part"), *c.partial);
      } else {
        EXPECT_FALSE(fs::exists(f.dir + "/m.gguf.part"));
      }
    }
    gate.open();
  }
  // Four redirects, all https, are followed.
  Fixture f;
  for (int i = 0; i < 4; ++i) {
    std::string from = i == 0 ? "/m/model.gguf" : "/r" + std::to_string(i);
    std::string to = f.files.base_url("localhost") + "/r" + std::to_string(i + 1);
    f.files.route("GET", from, [to](const HttpRequest&) {
      HttpResponse r = HttpResponse::text(302, "");
      r.headers.push_back({"Location", to});
      return r;
    });
  }
  f.files.route("GET", "/r4", model_file(shared));
  modelhost::Host host(f.config());
  ASSERT_TRUE(host.start(Context::background()).has_value());
  ASSERT_TRUE(host.install(f.spec("m", content)).has_value());
  ASSERT_TRUE(f.states.wait("m", "ready"));
}

TEST(ModelHost, PauseStopsADownloadAndResumeGoesOn) {
  Fixture f;
  const std::string content = content_of(200'000);
  Gate gate;
  f.files.route("GET", "/m/model.gguf", model_file(std::make_shared<std::string>(content),
                                                   {.honour_range = true,
                                                    .before_piece = [&](size_t at) {
                                                      if (at == 100'000) gate.wait();
                                                    },
                                                    .piece = 50'000}));
  modelhost::Host host(f.config());
  ASSERT_TRUE(host.start(Context::background()).has_value());
  ASSERT_TRUE(host.install(f.spec("m", content)).has_value());
  ASSERT_TRUE(gate.wait_reached());
  ASSERT_TRUE(eventually([&] { return host.report().installs.at(0).done_bytes == 100'000; }));
  host.pause();
  auto parked = host.report().installs.at(0);
  EXPECT_EQ(parked.state, "starting");
  EXPECT_EQ(parked.detail, "paused on this machine by its owner");
  EXPECT_EQ(fs::file_size(f.dir + "/m.gguf.part"), 100'000u);
  EXPECT_EQ(f.states.count("m", "failed"), 0);
  gate.open();

  host.resume();
  ASSERT_TRUE(f.states.wait("m", "ready"));
  auto requests = f.files.requests_to("/m/model.gguf");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("range"), "bytes=100000-");
  EXPECT_EQ(read(f.dir + "/m.gguf"), content);
}

TEST(ModelHost, ResumeWhilePauseWaitsWins) {
  // Model "a" is held in its report of "ready" while the pause waits for it; meanwhile the pause
  // has stopped "b" and a resume starts both again. The pause must return once the tasks it
  // stopped have ended, not wait for the new ones.
  Fixture f;
  const std::string content = content_of(1000);
  fs::create_directories(f.dir);
  std::vector<std::pair<modelhost::Spec, bool>> list;
  for (const char* name : {"a", "b"}) {
    write(f.dir + "/" + name + ".gguf", content);
    auto spec = f.spec(name, content);
    spec.context_tokens = 4096;
    list.push_back({spec, true});
  }
  write(f.dir + "/installed.json", installed_text(list));
  Gate held;
  std::atomic<bool> hold_once{true};
  auto config = f.config();
  config.observer = [&](const std::string& n, const std::string& s, const std::string& d) {
    f.states.add(n, s, d);
    if (n == "a" && s == "ready" && hold_once.exchange(false)) held.wait();
  };
  auto life = Context::with_cancel(Context::background());
  modelhost::Host host(config);
  struct Opener {
    Gate& gate;
    ContextPtr life;
    ~Opener() {
      gate.open();
      life->cancel();
    }
  } opener{held, life};  // no task is left waiting whatever happens below
  ASSERT_TRUE(host.start(life).has_value());
  ASSERT_TRUE(held.wait_reached());
  ASSERT_TRUE(f.states.wait("b", "ready"));
  int b_pid = 0;
  for (const auto& start : f.runtime_starts()) {
    auto argv = start["argv"].get<std::vector<std::string>>();
    if (std::find(argv.begin(), argv.end(), "b") != argv.end()) b_pid = start["pid"];
  }
  ASSERT_NE(b_pid, 0);

  auto paused = std::async(std::launch::async, [&] { host.pause(); });
  // No ASSERT from here until the pause has returned: the pause must not be left waiting.
  EXPECT_TRUE(eventually([&] { return !process_alive(b_pid); })) << "the pause stops b's runtime";
  host.resume();
  held.open();
  bool returned = paused.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the pause waited for the tasks the resume started";
  if (!returned) life->cancel();
  paused.get();

  // The resume won: both models serve again.
  ASSERT_TRUE(f.states.wait("a", "ready", 2));
  ASSERT_TRUE(f.states.wait("b", "ready", 2));
  for (const auto& s : host.report().installs) EXPECT_EQ(s.state, "ready") << s.name;
}

TEST(ModelHost, RestartPolicy) {
  const std::string content = content_of(1000);
  struct Case {
    std::string name;
    std::vector<std::string> mode;
    std::chrono::milliseconds quick_run;
    std::chrono::milliseconds start_wait;
    bool fails;
  };
  std::vector<Case> cases = {
      {"dies at once: the third quick stop fails it", {"--standin-mode", "die"}, 300s, 30s, true},
      {"dies after long runs: started again and again", {"--standin-mode", "die"}, 0ms, 30s, false},
      {"never healthy: killed and started again", {"--standin-mode", "unhealthy"}, 50ms, 200ms, false},
      {"another program answers on the port: not taken for the runtime", {"--standin-mode", "port-taken"}, 50ms, 200ms,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    fs::create_directories(f.dir);
    write(f.dir + "/m.gguf", content);
    auto spec = f.spec("m", content);
    spec.context_tokens = 4096;
    write(f.dir + "/installed.json", installed_text({{spec, true}}));
    auto config = f.config();
    config.runtime_args.insert(config.runtime_args.end(), c.mode.begin(), c.mode.end());
    config.timing.quick_run = c.quick_run;
    config.timing.start_wait = c.start_wait;
    modelhost::Host host(config);
    ASSERT_TRUE(host.start(Context::background()).has_value());
    const std::string again = "starting: the model runtime stopped and is being started again";
    if (c.fails) {
      ASSERT_TRUE(f.states.wait("m", "failed"));
      EXPECT_EQ(f.states.of("m"),
                (std::vector<std::string>{"starting", again, "starting", again, "starting",
                                          "failed: the model runtime keeps stopping; the agent's log on the machine says why"}));
      EXPECT_EQ(f.runtime_starts().size(), 3u);
      EXPECT_TRUE(f.logged("model m: the runtime stopped; its last words: error: the stand-in was told to stop at once"));
    } else {
      // Four stops, each followed by a start (the stand-in may be killed before it says anything).
      ASSERT_TRUE(eventually([&] {
        auto seen = f.states.of("m");
        return std::count(seen.begin(), seen.end(), again) >= 4;
      }, 60s));
      EXPECT_EQ(f.states.count("m", "failed"), 0);
      EXPECT_EQ(f.states.count("m", "ready"), 0);
    }
  }
}

TEST(ModelHost, InferenceNeedsTheKey) {
  Fixture f;
  const std::string content = content_of(1000);
  fs::create_directories(f.dir);
  write(f.dir + "/m.gguf", content);
  auto spec = f.spec("m", content);
  spec.context_tokens = 4096;
  write(f.dir + "/installed.json", installed_text({{spec, true}}));
  modelhost::Host host(f.config());
  ASSERT_TRUE(host.start(Context::background()).has_value());
  ASSERT_TRUE(f.states.wait("m", "ready"));
  fs::remove(f.dir + "/m.key");
  auto answer = host.chat_stream(Context::background(), "m", "{}", nullptr);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 502);
  EXPECT_EQ(answer->body, R"({"error":{"message":"this model's key could not be read on the machine","type":"corvella_agent"}})");
}

TEST(ModelHost, RemovingAndOrderingAgainKeepsTheFiles) {
  Fixture f;
  const std::string content = content_of(1000);
  f.files.route("GET", "/m/model.gguf", model_file(std::make_shared<std::string>(content)));
  modelhost::Host host(f.config());
  ASSERT_TRUE(host.start(Context::background()).has_value());
  ASSERT_TRUE(host.install(f.spec("m:1", content)).has_value());
  ASSERT_TRUE(f.states.wait("m:1", "ready"));
  ASSERT_TRUE(host.remove("m:1").has_value());
  ASSERT_TRUE(host.install(f.spec("m:1", content)).has_value());
  ASSERT_TRUE(f.states.wait("m:1", "ready", 2));
  EXPECT_EQ(f.files.requests_to("/m/model.gguf").size(), 2u) << "a removed model is not verified any more";
  EXPECT_EQ(read(f.dir + "/m_1.gguf"), content);

  // A name that shares the files of a removed model waits until that model's files are gone.
  ASSERT_TRUE(host.remove("m:1").has_value());
  ASSERT_TRUE(host.install(f.spec("m_1", content)).has_value());
  ASSERT_TRUE(f.states.wait("m_1", "ready"));
  EXPECT_EQ(read(f.dir + "/m_1.gguf"), content);
}

TEST(ModelReport, JsonAndOwnerModelsFirst) {
  modelhost::Report none;
  none.put_first({{"owner", 8192}, {"other", std::nullopt}});
  EXPECT_EQ(none.to_json().dump(),
            R"({"runtime":false,"models":[{"name":"owner","context_tokens":8192},{"name":"other","context_tokens":null}],"installs":[]})");
  modelhost::Report some{true, {{"hosted", 4096}}, {{"hosted", "ready", 0, 10, ""}, {"x", "failed", 5, 10, "why"}}};
  some.put_first({{"owner", std::nullopt}});
  EXPECT_EQ(some.to_json().dump(),
            R"({"runtime":true,"models":[{"name":"owner","context_tokens":null},{"name":"hosted","context_tokens":4096}],)"
            R"("installs":[{"name":"hosted","state":"ready","done_bytes":0,"total_bytes":10},)"
            R"({"name":"x","state":"failed","done_bytes":5,"total_bytes":10,"detail":"why"}]})");
}

TEST(ModelHost, PausedMachineAnswer) {
  auto answer = modelhost::paused_answer();
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, R"({"error":{"message":"this machine is paused by its owner","type":"corvella_agent"}})");
}

TEST(ModelReport, ChangesMerge) {
  modelhost::Changes changes;
  int woken = 0;
  changes.set_waker([&] { ++woken; });
  EXPECT_FALSE(changes.take());
  changes.signal();
  changes.signal();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(changes.take());
  EXPECT_FALSE(changes.take());
  changes.signal();
  EXPECT_TRUE(changes.wait(Context::background(), 10s));
  auto ctx = Context::with_cancel(Context::background());
  ctx->cancel();
  EXPECT_FALSE(changes.wait(ctx, 10s));
}

TEST(ModelHostConfig, FromEnvironment) {
  struct Case {
    std::string name;
    std::optional<std::string> runtime, dir, args;
    std::string default_runtime;
    std::optional<modelhost::Config> want;  // runtime, dir and args only
  };
  auto cfg = [](std::string rt, std::string dir, std::vector<std::string> args) {
    modelhost::Config c;
    c.runtime = std::move(rt);
    c.dir = std::move(dir);
    c.runtime_args = std::move(args);
    return c;
  };
  std::vector<Case> cases = {
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt},
      {"blank runtime, no default", "  ", std::nullopt, std::nullopt, "", std::nullopt},
      {"defaults", std::nullopt, std::nullopt, std::nullopt, "/opt/llama-server",
       cfg("/opt/llama-server", "/var/lib/x", {"-ngl", "999"})},
      {"from the environment", " /usr/bin/rt ", " /data/m ", " -t  8\t--flash-attn ", "/opt/llama-server",
       cfg("/usr/bin/rt", "/data/m", {"-t", "8", "--flash-attn"})},
      {"arguments set but empty", "/usr/bin/rt", "", "", "", cfg("/usr/bin/rt", "/var/lib/x", {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto put = [](const char* name, const std::optional<std::string>& v) {
      if (v) ::setenv(name, v->c_str(), 1);
      else ::unsetenv(name);
    };
    put("CORVELLA_MODEL_RUNTIME", c.runtime);
    put("CORVELLA_MODEL_DIR", c.dir);
    put("CORVELLA_MODEL_RUNTIME_ARGS", c.args);
    auto got = modelhost::config_from_env(c.default_runtime, "/var/lib/x");
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->runtime, c.want->runtime);
      EXPECT_EQ(got->dir, c.want->dir);
      EXPECT_EQ(got->runtime_args, c.want->runtime_args);
    }
  }
  ::unsetenv("CORVELLA_MODEL_RUNTIME");
  ::unsetenv("CORVELLA_MODEL_DIR");
  ::unsetenv("CORVELLA_MODEL_RUNTIME_ARGS");
}
