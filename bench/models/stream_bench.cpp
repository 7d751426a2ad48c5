// Streamed inference through the model host versus straight from the runtime, in the same run and
// against the same runtime process: chunks per second and the delay from the runtime writing a
// chunk to the caller holding it (the runtime stamps each chunk with the monotonic clock).
//
// Throughput is measured with the runtime writing as fast as it can; the delay with chunks spaced
// 1 ms apart, so that it is the time a chunk spends in transit rather than in a full queue.
//
//   bench_models_stream [chunks per request] [rounds]
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <openssl/sha.h>
#include <sstream>
#include <string>
#include <vector>

#include "agent/common/text.h"
#include "agent/modelhost/modelhost.h"

namespace fs = std::filesystem;
using namespace corvella_agent;
using Clock = std::chrono::steady_clock;

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The runtime's stamp in a chunk, or -1.
int64_t stamp(std::string_view chunk) {
  size_t at = chunk.find("\"sent_ns\": ");
  if (at == std::string_view::npos) return -1;
  return std::strtoll(chunk.data() + at + 11, nullptr, 10);
}

struct Run {
  double seconds = 0;
  std::vector<double> delays_us;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

struct Direct {
  Run* run;
  std::string line;
};

size_t on_direct(char* p, size_t s, size_t n, void* user) {
  auto* d = static_cast<Direct*>(user);
  std::string_view data(p, s * n);
  while (!data.empty()) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      d->line.append(data);
      break;
    }
    d->line.append(data.substr(0, nl));
    data.remove_prefix(nl + 1);
    if (d->line.starts_with("data: {")) {
      int64_t sent = stamp(d->line);
      if (sent > 0) d->run->delays_us.push_back((now_ns() - sent) / 1000.0);
    }
    d->line.clear();
  }
  return s * n;
}

Run direct(int port, const std::string& key, const std::string& body) {
  Run run;
  Direct d{&run, {}};
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  curl_slist* h = nullptr;
  h = curl_slist_append(h, "Content-Type: application/json");
  h = curl_slist_append(h, ("Authorization: Bearer " + key).c_str());
  h = curl_slist_append(h, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_direct);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  auto t0 = Clock::now();
  curl_easy_perform(c);
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return run;
}

Run through_host(modelhost::Host& host, const std::string& body) {
  Run run;
  models::Sender sender = [&](const std::string& piece) -> common::Status {
    int64_t sent = stamp(piece);
    if (sent > 0) run.delays_us.push_back((now_ns() - sent) / 1000.0);
    return {};
  };
  auto t0 = Clock::now();
  auto answer = host.chat_stream(common::Context::background(), "bench", body, &sender);
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!answer || answer->status != 200) std::fprintf(stderr, "the host answered %d\n", answer ? answer->status : 0);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int chunks = argc > 1 ? std::atoi(argv[1]) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/bench_stream.XXXXXX";
  std::string tmp = ::mkdtemp(tmpl);
  std::string dir = tmp + "/models";
  fs::create_directories(dir);
  const std::string content = "not a real model";
  std::ofstream(dir + "/bench.gguf") << content;
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), md);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  std::ofstream(dir + "/installed.json")
      << R"([{"name":"bench","url":"https://127.0.0.1/bench.gguf","sha256":")" << hex << R"(","size_bytes":)"
      << content.size() << R"(,"context_tokens":4096,"verified":true}])";

  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  modelhost::Config config;
  config.dir = dir;
  config.runtime = std::string(CORVELLA_STANDINS) + "/llama-server";
  config.runtime_args = {"--standin-log", tmp + "/runtime.log"};
  config.hosts = {"127.0.0.1"};
  config.timing.health_every = std::chrono::milliseconds(20);
  config.observer = [&](const std::string&, const std::string& state, const std::string&) {
    std::lock_guard lock(mu);
    if (state == "ready") ready = true;
    cv.notify_all();
  };
  int status = 0;
  {
    modelhost::Host host(config);
    if (auto st = host.start(common::Context::background()); !st) {
      std::fprintf(stderr, "%s\n", st.error().text.c_str());
      return 1;
    }
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return ready; })) {
        std::fprintf(stderr, "the runtime did not become ready\n");
        return 1;
      }
    }
    std::ifstream log(tmp + "/runtime.log");
    std::string first;
    std::getline(log, first);
    auto start = nlohmann::json::parse(first);
    auto args = start["argv"].get<std::vector<std::string>>();
    int port = std::stoi(*(std::find(args.begin(), args.end(), "--port") + 1));
    std::string key(common::trim(start["key"].get<std::string>()));

    std::string body = R"({"messages":[{"role":"user","content":"go"}],"max_tokens":)" + std::to_string(chunks) +
                       R"(,"stream":true})";
    std::string paced = R"({"messages":[{"role":"user","content":"go"}],"max_tokens":2000,"standin_interval_us":1000,"stream":true})";
    std::vector<Run> d, a, dp, ap;
    (void)direct(port, key, R"({"messages":[],"max_tokens":100,"stream":true})");  // warm up
    for (int r = 0; r < rounds; ++r) {
      // Alternate which goes first, so neither gains from the other's warm-up.
      if (r % 2 == 0) {
        d.push_back(direct(port, key, body));
        a.push_back(through_host(host, body));
        dp.push_back(direct(port, key, paced));
        ap.push_back(through_host(host, paced));
      } else {
        a.push_back(through_host(host, body));
        d.push_back(direct(port, key, body));
        ap.push_back(through_host(host, paced));
        dp.push_back(direct(port, key, paced));
      }
    }
    auto rate = [](const std::vector<Run>& runs) {
      std::vector<double> rates;
      size_t n = 0;
      for (const auto& r : runs) {
        rates.push_back(r.delays_us.size() / r.seconds);
        n += r.delays_us.size();
      }
      return std::pair{percentile(rates, 0.5), n};
    };
    auto delays = [](const std::vector<Run>& runs) {
      std::vector<double> all;
      for (const auto& r : runs) all.insert(all.end(), r.delays_us.begin(), r.delays_us.end());
      return std::tuple{percentile(all, 0.5), percentile(all, 0.99), all.size()};
    };
    std::printf("streamed inference: %d rounds each, alternating\n", rounds);
    auto [dt, dn] = rate(d);
    auto [at, an] = rate(a);
    std::printf("throughput (%d chunks a request, median of rounds): straight %.0f chunks/s, through the host %.0f chunks/s\n",
                chunks, dt, at);
    std::printf("throughput ratio (host / straight): %.3f   (goal >= 0.9)\n", at / dt);
    auto [d50, d99, dpn] = delays(dp);
    auto [a50, a99, apn] = delays(ap);
    std::printf("delay from the runtime's write (chunks 1 ms apart, %zu each): straight p50 %.1f us p99 %.1f us; "
                "through the host p50 %.1f us p99 %.1f us\n", dpn, d50, d99, a50, a99);
    std::printf("added delay per chunk: p50 %.1f us, p99 %.1f us   (goal p99 < 1000 us)\n", a50 - d50, a99 - d99);
    if (dn != an || dpn != apn) {
      std::fprintf(stderr, "chunk counts differ\n");
      status = 1;
    }
  }
  fs::remove_all(tmp);
  return status;
}
