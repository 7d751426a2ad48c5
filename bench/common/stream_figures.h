// Figures shared by the benchmarks of streamed answers: the runtime stand-in's stamps, a
// straight reading of the runtime, percentiles and a process's CPU time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <curl/curl.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <openssl/sha.h>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace corvella_bench {

// Writes a stand-in model file into dir and the installed.json that lists it as verified, under
// the name "bench" with the given download address, so a model host starts it without a download.
inline void write_stand_in_model(const std::string& dir, const std::string& url) {
  std::filesystem::create_directories(dir);
  const std::string content = "not a real model";
  std::ofstream(dir + "/bench.gguf") << content;
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), md);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  std::ofstream(dir + "/installed.json") << R"([{"name":"bench","url":")" << url << R"(","sha256":")" << hex
                                         << R"(","size_bytes":)" << content.size()
                                         << R"(,"context_tokens":4096,"verified":true}])";
}

inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The runtime's stamp in a chunk (its monotonic clock when it wrote the chunk), or -1.
inline int64_t stamp(std::string_view chunk) {
  size_t at = chunk.find("\"sent_ns\": ");
  if (at == std::string_view::npos) return -1;
  return std::strtoll(chunk.data() + at + 11, nullptr, 10);
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// CPU time (user and system) of a process so far, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string skip;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 13; ++i) rest >> skip;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A numeric field of a /proc file of "name: value" lines (a process's or a thread's status,
// smaps_rollup), or 0.
inline long proc_field(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return 0;
}

// Context switches (voluntary and forced) of a process's threads so far: each is a thread that
// went to sleep or was put aside, the cost of hand-offs between threads. Threads that have ended
// no longer count.
inline long long context_switches(pid_t pid) {
  long long n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string status = task.path() / "status";
    n += proc_field(status, "voluntary_ctxt_switches") + proc_field(status, "nonvoluntary_ctxt_switches");
  }
  return n;
}

// One streamed answer as it was received: how long it took, its chunks and each chunk's delay from
// the runtime's write.
struct Streamed {
  double seconds = 0;
  size_t chunks = 0;
  std::vector<double> delays_us;
};

// A streamed answer read straight from the runtime on 127.0.0.1:`port` with its key.
inline Streamed read_runtime(int port, const std::string& key, const std::string& body) {
  struct Reading {
    Streamed* run;
    std::string line;
  };
  auto on_data = +[](char* p, size_t s, size_t n, void* user) -> size_t {
    auto* d = static_cast<Reading*>(user);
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
        ++d->run->chunks;
        int64_t sent = stamp(d->line);
        if (sent > 0) d->run->delays_us.push_back((now_ns() - sent) / 1000.0);
      }
      d->line.clear();
    }
    return s * n;
  };
  Streamed run;
  Reading d{&run, {}};
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  curl_slist* h = nullptr;
  h = curl_slist_append(h, "Content-Type: application/json");
  h = curl_slist_append(h, ("Authorization: Bearer " + key).c_str());
  h = curl_slist_append(h, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &d);
  auto t0 = std::chrono::steady_clock::now();
  curl_easy_perform(c);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return run;
}

}  // namespace corvella_bench
