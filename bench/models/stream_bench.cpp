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
#include <sstream>
#include <string>
#include <vector>

#include "agent/common/text.h"
#include "agent/modelhost/modelhost.h"
#include "bench/common/stream_figures.h"

namespace fs = std::filesystem;
using namespace corvella_agent;
using Clock = std::chrono::steady_clock;

namespace {

using corvella_bench::now_ns;
using corvella_bench::percentile;
using corvella_bench::stamp;
using Run = corvella_bench::Streamed;

Run direct(int port, const std::string& key, const std::string& body) {
  return corvella_bench::read_runtime(port, key, body);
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
  corvella_bench::write_stand_in_model(dir, "https://127.0.0.1/bench.gguf");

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
