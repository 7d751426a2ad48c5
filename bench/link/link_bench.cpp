// Streamed answers through the whole agent, beside the same runtime read directly in the same run:
// the runtime stand-in, `corvella-agent connect` (its model host and its link) and the WebSocket to
// the service double, with 1 and with 4 answers streaming at once.
//
// Figures: chunks per second through the agent and straight from the runtime (the runtime writing
// as fast as it can; with 4 streams the sum of the four), the agent's CPU time per chunk, and the
// delay from the runtime writing a chunk to the service holding it (one stream, chunks 1 ms and
// 100 us apart), against the delay of reading the runtime directly, and beside both a relay of two
// hand-offs between threads (the machine's own delay for what the agent adds). The runtime stamps
// each chunk with the monotonic clock, which every process on the machine shares.
//
// The agent's CPU time per chunk depends on how the chunks come: when they come quickly, one read
// takes several and one write sends several (each then waits a little for the others); when each
// comes alone, each costs a read, a hand-off and a write of its own. So it is given for the
// runtime writing as fast as it can and for the paced rounds, with the agent's context switches a
// chunk beside it.
//
// The double answers the agent's "infer_result" frames, not its "infer_chunk" frames.
//
//   bench_link [chunks per stream] [rounds] [agent program]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/common/process.h"
#include "agent/enroll/identity.h"
#include "bench/common/stream_figures.h"
#include "testing/double/device_socket.h"
#include "testing/double/double.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using corvella_agent::common::Command;
using corvella_agent::common::Process;
using nlohmann::json;

namespace {

using corvella_bench::cpu_seconds;
using corvella_bench::now_ns;
using corvella_bench::percentile;
using corvella_bench::stamp;

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// What reached the service double: chunks and their delays.
struct Arrivals {
  std::mutex mu;
  size_t chunks = 0;
  std::vector<double> delays_us;
  void clear() {
    std::lock_guard lock(mu);
    chunks = 0;
    delays_us.clear();
  }
};

struct Round {
  double rate = 0;  // chunks per second, all streams together
  size_t chunks = 0;
  double cpu_us_per_chunk = 0;
  double switches_per_chunk = 0;  // the agent's context switches
  std::vector<double> delays_us;
};

// The CPU time the calling thread has used.
double thread_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The runtime read straight; the CPU time is that of the reading threads, the same machine's cost
// of taking the chunks in without sending them on.
Round direct(int port, const std::string& key, const std::string& body, int streams) {
  std::vector<corvella_bench::Streamed> each(streams);
  std::vector<double> cpu(streams);
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int i = 0; i < streams; ++i)
    threads.emplace_back([&, i] {
      double c0 = thread_cpu_seconds();
      each[i] = corvella_bench::read_runtime(port, key, body);
      cpu[i] = thread_cpu_seconds() - c0;
    });
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Round r;
  double cpu_all = 0;
  for (int i = 0; i < streams; ++i) {
    r.chunks += each[i].chunks;
    r.delays_us.insert(r.delays_us.end(), each[i].delays_us.begin(), each[i].delays_us.end());
    cpu_all += cpu[i];
  }
  r.rate = r.chunks / seconds;
  r.cpu_us_per_chunk = r.chunks ? cpu_all * 1e6 / static_cast<double>(r.chunks) : 0;
  return r;
}

// ---- through the agent ----

struct Agent {
  corvella_testing::DeviceSocket& socket;
  Arrivals& arrivals;
  pid_t pid;
  int next = 0;

  // Asks `streams` streamed questions at once and waits for their answers.
  Round ask(const std::string& body, int streams) {
    arrivals.clear();
    std::vector<std::string> ids;
    for (int i = 0; i < streams; ++i) ids.push_back("q" + std::to_string(++next));
    double cpu0 = cpu_seconds(pid);
    long long switches0 = corvella_bench::context_switches(pid);
    auto t0 = Clock::now();
    for (const auto& id : ids) {
      socket.push("infer", {{"id", id}, {"model", "bench"}, {"body", json::parse(body)}, {"stream", true}});
    }
    bool done = socket.wait_until(
        [&](const std::vector<corvella_testing::DeviceSocket::Frame>& frames) {
          size_t seen = 0;
          for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            if (it->event == "infer_result" &&
                std::find(ids.begin(), ids.end(), it->payload.value("id", "")) != ids.end())
              ++seen;
          }
          return seen == ids.size();
        },
        std::chrono::minutes(5));
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = cpu_seconds(pid) - cpu0;
    long long switches = corvella_bench::context_switches(pid) - switches0;
    if (!done) std::fprintf(stderr, "the agent did not answer every question\n");
    Round r;
    std::lock_guard lock(arrivals.mu);
    r.chunks = arrivals.chunks;
    r.rate = r.chunks / seconds;
    r.cpu_us_per_chunk = r.chunks ? cpu * 1e6 / static_cast<double>(r.chunks) : 0;
    r.switches_per_chunk = r.chunks ? static_cast<double>(switches) / static_cast<double>(r.chunks) : 0;
    r.delays_us = arrivals.delays_us;
    return r;
  }
};

// The machine's own delay for the same path without the agent: a stamp written every 1 ms to a
// loopback socket, passed on by a second thread to a third that notes its delay. That is the two
// hand-offs between threads the agent adds to the straight reading (its streaming thread to its
// loop, its loop to the service), with nothing else to do. Runs until `stop`.
std::vector<double> relay(const std::atomic<bool>& stop) {
  int in[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, in) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, out) != 0) return {};
  std::vector<double> delays;
  std::thread middle([&] {
    int64_t t;
    while (::read(in[1], &t, sizeof t) == sizeof t) {
      if (::write(out[0], &t, sizeof t) != sizeof t) break;
    }
    ::close(out[0]);
  });
  std::thread last([&] {
    int64_t t;
    while (::read(out[1], &t, sizeof t) == sizeof t) delays.push_back((now_ns() - t) / 1000.0);
  });
  while (!stop) {
    int64_t t = now_ns();
    if (::write(in[0], &t, sizeof t) != sizeof t) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(in[0]);
  middle.join();
  last.join();
  for (int fd : {in[1], out[1]}) ::close(fd);
  return delays;
}

std::string model_files(const std::string& dir) {
  corvella_bench::write_stand_in_model(dir, "https://huggingface.co/bench/bench.gguf");
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  int chunks = argc > 1 ? std::atoi(argv[1]) : 20000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string agent_bin = argc > 3 ? argv[3] : CORVELLA_AGENT_BIN;
  if (chunks <= 0) chunks = 20000;
  if (rounds <= 0) rounds = 3;

  char tmpl[] = "/tmp/corvella-link-bench-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  std::string config = home + "/config";
  std::string runtime_log = home + "/runtime.log";
  model_files(home + "/models");

  corvella_testing::ServiceDouble service;
  corvella_testing::DeviceSocket socket(service, "bench-device", "cvd_bench_token_0001");
  socket.set_join_response({{"approval", "approved"}});
  Arrivals arrivals;
  socket.set_tap([&](const std::string& message) {
    if (message.find(R"(,"infer_chunk",)") == std::string::npos) return false;
    int64_t sent = stamp(message);
    double delay = sent > 0 ? (now_ns() - sent) / 1000.0 : -1;
    std::lock_guard lock(arrivals.mu);
    ++arrivals.chunks;
    if (delay >= 0) arrivals.delays_us.push_back(delay);
    return true;
  });
  corvella_agent::enroll::Identity id{service.base_url(), "bench-device", "cvd_bench_token_0001", "bench", ""};
  if (auto saved = corvella_agent::enroll::save(config + "/corvella/agent.json", id); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().text.c_str());
    return 1;
  }

  Command agent_cmd;
  agent_cmd.argv = {agent_bin, "connect"};
  agent_cmd.env = std::vector<std::string>{"HOME=" + home,
                                           "XDG_CONFIG_HOME=" + config,
                                           "PATH=/usr/local/bin:/usr/bin:/bin",
                                           "CORVELLA_SENTRY_DSN=off",
                                           "CORVELLA_MODELS_FILE=" + home + "/none.json",
                                           "CORVELLA_MODEL_DIR=" + home + "/models",
                                           std::string("CORVELLA_MODEL_RUNTIME=") + CORVELLA_STANDINS + "/llama-server",
                                           "CORVELLA_MODEL_RUNTIME_ARGS=--standin-log " + runtime_log};
  agent_cmd.capture_stdout = false;
  agent_cmd.capture_stderr = false;
  auto agent = Process::start(agent_cmd);
  if (!agent) {
    std::fprintf(stderr, "could not start the agent\n");
    return 1;
  }
  int status = 0;
  [&] {
    if (!socket.wait_frame("heartbeat", 1, std::chrono::seconds(120))) {
      std::fprintf(stderr, "the agent did not join\n");
      status = 1;
      return;
    }
    Agent through{socket, arrivals, agent->pid()};
    // The runtime is ready once a short question is answered.
    const std::string small = R"({"messages":[{"role":"user","content":"go"}],"max_tokens":10,"stream":true})";
    auto ready_by = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < ready_by && through.ask(small, 1).chunks < 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::ifstream log(runtime_log);
    std::string first;
    std::getline(log, first);
    if (first.empty()) {
      std::fprintf(stderr, "the runtime did not start\n");
      status = 1;
      return;
    }
    auto start = json::parse(first);
    auto args = start["argv"].get<std::vector<std::string>>();
    int port = std::stoi(*(std::find(args.begin(), args.end(), "--port") + 1));
    std::string key = start["key"].get<std::string>();
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();

    const std::string body = R"({"messages":[{"role":"user","content":"go"}],"max_tokens":)" + std::to_string(chunks) +
                             R"(,"stream":true})";
    (void)direct(port, key, small, 1);  // warm up

    std::printf("streamed answers through the agent: %d rounds each, alternating, %d chunks a stream\n", rounds,
                chunks);
    for (int streams : {1, 4}) {
      std::vector<double> d_rates, a_rates, cpu, d_cpu, switches;
      size_t d_chunks = 0, a_chunks = 0;
      for (int r = 0; r < rounds; ++r) {
        // Alternate which goes first, so neither gains from the other's warm-up.
        Round d, a;
        if (r % 2 == 0) {
          d = direct(port, key, body, streams);
          a = through.ask(body, streams);
        } else {
          a = through.ask(body, streams);
          d = direct(port, key, body, streams);
        }
        d_rates.push_back(d.rate);
        a_rates.push_back(a.rate);
        cpu.push_back(a.cpu_us_per_chunk);
        d_cpu.push_back(d.cpu_us_per_chunk);
        switches.push_back(a.switches_per_chunk);
        std::printf("  round %d: straight %.0f chunks/s, through the agent %.0f chunks/s, ratio %.3f; agent CPU %.2f us "
                    "and %.2f context switches a chunk\n",
                    r + 1, d.rate, a.rate, a.rate / d.rate, a.cpu_us_per_chunk, a.switches_per_chunk);
        d_chunks += d.chunks;
        a_chunks += a.chunks;
      }
      double dr = median(d_rates), ar = median(a_rates);
      std::printf("%d stream(s): straight %.0f chunks/s, through the agent %.0f chunks/s, ratio %.3f (goal >= 0.9); "
                  "agent CPU %.2f us a chunk (goal < 10; the straight reader's own %.2f us), %.2f context switches a chunk; "
                  "medians of the rounds\n",
                  streams, dr, ar, ar / dr, median(cpu), median(d_cpu), median(switches));
      if (d_chunks != a_chunks) {
        std::fprintf(stderr, "chunk counts differ: %zu straight, %zu through the agent\n", d_chunks, a_chunks);
        status = 1;
      }
    }

    // Chunks 1 ms apart, each read and sent alone; then 100 us apart, where the agent reads several
    // together and each waits a little for the others. Each round: the straight reading, then the
    // agent, a relay of two hand-offs running beside both.
    for (int interval_us : {1000, 100}) {
      const std::string paced = R"({"messages":[{"role":"user","content":"go"}],"max_tokens":)" +
                                std::to_string(interval_us >= 1000 ? 2000 : 10000) + R"(,"standin_interval_us":)" +
                                std::to_string(interval_us) + R"(,"stream":true})";
      std::vector<double> dp, ap, rp, paced_cpu, paced_switches, paced_direct_cpu;
      for (int r = 0; r < rounds; ++r) {
        std::atomic<bool> stop{false};
        std::vector<double> relayed;
        std::thread beside([&] { relayed = relay(stop); });
        Round d = direct(port, key, paced, 1);
        Round a = through.ask(paced, 1);
        stop = true;
        beside.join();
        dp.insert(dp.end(), d.delays_us.begin(), d.delays_us.end());
        ap.insert(ap.end(), a.delays_us.begin(), a.delays_us.end());
        rp.insert(rp.end(), relayed.begin(), relayed.end());
        paced_cpu.push_back(a.cpu_us_per_chunk);
        paced_switches.push_back(a.switches_per_chunk);
        paced_direct_cpu.push_back(d.cpu_us_per_chunk);
        std::printf("  round %d: added p50 %.1f us p99 %.1f us; relay of two hand-offs p50 %.1f us p99 %.1f us; agent "
                    "CPU %.2f us and %.2f context switches a chunk\n",
                    r + 1, percentile(a.delays_us, 0.5) - percentile(d.delays_us, 0.5),
                    percentile(a.delays_us, 0.99) - percentile(d.delays_us, 0.99), percentile(relayed, 0.5),
                    percentile(relayed, 0.99), a.cpu_us_per_chunk, a.switches_per_chunk);
      }
      double d50 = percentile(dp, 0.5), d99 = percentile(dp, 0.99);
      double a50 = percentile(ap, 0.5), a99 = percentile(ap, 0.99);
      std::printf("delay from the runtime's write (1 stream, chunks %d us apart, %zu each): straight p50 %.1f us p99 "
                  "%.1f us; through the agent p50 %.1f us p99 %.1f us\n",
                  interval_us, dp.size(), d50, d99, a50, a99);
      std::printf("added delay, chunks %d us apart: p50 %.1f us, p99 %.1f us (goal p99 < 1000 us)\n", interval_us,
                  a50 - d50, a99 - d99);
      std::printf("chunks %d us apart: agent CPU %.2f us and %.2f context switches a chunk (the straight reader's own "
                  "CPU %.2f us), medians of the rounds\n",
                  interval_us, median(paced_cpu), median(paced_switches), median(paced_direct_cpu));
      std::printf("the machine's own delay for two hand-offs between threads (%zu stamps, same time): p50 %.1f us, "
                  "p99 %.1f us\n",
                  rp.size(), percentile(rp, 0.5), percentile(rp, 0.99));
    }
  }();

  agent->stop(std::chrono::milliseconds(60000));
  fs::remove_all(home);
  return status;
}
