// Idle footprint of `corvella-agent connect --control` linked to the service double: after the
// join, the agent is left alone for a while (60 s unless a number of seconds is given), then its
// resident memory, CPU time and context switches are read from /proc and printed beside the same
// figures of a minimal loopback server started in the same run.
//
// Wake-ups are the times a thread went to sleep and woke again (its voluntary context switches),
// counted per thread and set beside what explains them: the agent's timers (the sampler every
// 10 s, the readings and the socket heartbeat every 30 s each) and the peer (the service's reply to
// each of those two frames).
//
//   bench_connect_idle [seconds] [agent program]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "agent/common/files.h"
#include "agent/common/process.h"
#include "agent/enroll/identity.h"
#include "bench/common/stream_figures.h"
#include "testing/double/device_socket.h"
#include "testing/double/double.h"

namespace {

using corvella_agent::common::Command;
using corvella_agent::common::Process;

// Voluntary context switches per thread, by thread id, with the thread's name.
using Threads = std::map<std::string, std::pair<std::string, long>>;

struct Figures {
  long rss_kib = 0;
  long anon_kib = 0;  // resident memory of its own (heap, stacks), without the shared libraries' pages
  long pss_kib = 0;   // proportional share: shared pages divided among the processes that map them
  double cpu_s = 0;
  long switches = 0;  // voluntary and involuntary, over every thread
  int threads = 0;
  long wakeups = 0;  // voluntary switches, over every thread
  Threads each;
};

Figures measure(pid_t pid) {
  using corvella_bench::proc_field;
  Figures f;
  std::string dir = "/proc/" + std::to_string(pid);
  f.rss_kib = proc_field(dir + "/status", "VmRSS");
  f.anon_kib = proc_field(dir + "/status", "RssAnon");
  f.pss_kib = proc_field(dir + "/smaps_rollup", "Pss");
  f.cpu_s = corvella_bench::cpu_seconds(pid);
  if (DIR* d = ::opendir((dir + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string task = dir + "/task/" + e->d_name + "/status";
      long voluntary = proc_field(task, "voluntary_ctxt_switches");
      f.switches += voluntary + proc_field(task, "nonvoluntary_ctxt_switches");
      f.wakeups += voluntary;
      std::ifstream comm(dir + "/task/" + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      f.each[e->d_name] = {name, voluntary};
      ++f.threads;
    }
    ::closedir(d);
  }
  return f;
}

void print(const char* who, const Figures& start, const Figures& end, double seconds) {
  std::printf("%-24s rss %6.1f MiB (own %5.1f, pss %5.1f)  cpu %6.3f s  wake-ups %6ld (%.2f/s)  threads %d\n", who,
              static_cast<double>(end.rss_kib) / 1024.0, static_cast<double>(end.anon_kib) / 1024.0,
              static_cast<double>(end.pss_kib) / 1024.0, end.cpu_s - start.cpu_s, end.switches - start.switches,
              static_cast<double>(end.switches - start.switches) / seconds, end.threads);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds <= 0) seconds = 60;

  char tmpl[] = "/tmp/corvella-bench-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  std::string config = home + "/config";

  corvella_testing::ServiceDouble service;
  corvella_testing::DeviceSocket socket(service, "bench-device", "cvd_bench_token_0001");
  socket.set_join_response({{"approval", "approved"}});
  corvella_agent::enroll::Identity id{service.base_url(), "bench-device", "cvd_bench_token_0001", "bench", ""};
  if (auto saved = corvella_agent::enroll::save(config + "/corvella/agent.json", id); !saved) {
    std::cerr << saved.error().text << "\n";
    return 1;
  }

  Command agent_cmd;
  agent_cmd.argv = {argc > 2 ? argv[2] : CORVELLA_AGENT_BIN, "connect", "--control"};
  agent_cmd.env = std::vector<std::string>{"HOME=" + home, "XDG_CONFIG_HOME=" + config,
                                           "PATH=/usr/local/bin:/usr/bin:/bin", "CORVELLA_SENTRY_DSN=off",
                                           "CORVELLA_MODELS_FILE=" + home + "/none.json",
                                           "CORVELLA_MODEL_DIR=" + home + "/models"};
  agent_cmd.capture_stdout = false;
  agent_cmd.capture_stderr = false;
  Command ref_cmd;
  ref_cmd.argv = {CORVELLA_REFERENCE_BIN};
  ref_cmd.capture_stdout = false;
  ref_cmd.capture_stderr = false;

  auto agent = Process::start(agent_cmd);
  auto reference = Process::start(ref_cmd);
  if (!agent || !reference) {
    std::cerr << "could not start the programs\n";
    return 1;
  }
  if (!socket.wait_frame("heartbeat", 1, std::chrono::seconds(30))) {
    std::cerr << "the agent did not join\n";
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the report after the join settles

  auto sent = [&] {
    size_t readings = 0, heartbeats = 0;
    for (const auto& f : socket.frames()) {
      if (f.event != "heartbeat") continue;
      ++(f.topic == "phoenix" ? heartbeats : readings);
    }
    return std::pair{readings, heartbeats};
  };
  auto [readings0, heartbeats0] = sent();
  Figures a0 = measure(agent->pid()), r0 = measure(reference->pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  Figures a1 = measure(agent->pid()), r1 = measure(reference->pid());
  auto [readings1, heartbeats1] = sent();

  std::printf("idle for %d s after the join\n", seconds);
  print("corvella-agent connect", a0, a1, seconds);
  print("reference server", r0, r1, seconds);
  std::printf("frames the agent sent in all: %zu\n", socket.frames().size());

  // Wake-ups by cause. The agent's timers: the sampler every 10 s, and each readings frame and
  // socket heartbeat it sent while idle. The peer: the service's reply to each of those frames,
  // which wakes the loop once more.
  const double minutes = seconds / 60.0;
  const double sampler = 60.0 / 10;
  const double readings = static_cast<double>(readings1 - readings0) / minutes;
  const double heartbeats = static_cast<double>(heartbeats1 - heartbeats0) / minutes;
  const double timers = sampler + readings + heartbeats;
  const double peer = readings + heartbeats;
  const double woke = static_cast<double>(a1.wakeups - a0.wakeups) / minutes;
  // One wake-up may serve several causes (a reply read before the loop sleeps again, two timers
  // due together): fewer wake-ups than causes leaves nothing unexplained.
  std::printf("agent wake-ups: %.1f a minute; explained by its timers: %.1f (sampler %.1f, readings %.1f, socket "
              "heartbeat %.1f); explained by the peer: %.1f (the service's replies to those frames); unexplained: "
              "%.1f a minute\n",
              woke, timers, sampler, readings, heartbeats, peer, std::max(0.0, woke - timers - peer));
  for (const auto& [tid, named] : a1.each) {
    long before = a0.each.count(tid) ? a0.each.at(tid).second : 0;
    long woke = named.second - before;
    if (woke > 0) std::printf("  thread %-8s %-16s %6.1f wake-ups a minute\n", tid.c_str(), named.first.c_str(), woke / minutes);
  }
  for (const auto& [tid, named] : a0.each) {
    if (!a1.each.count(tid)) std::printf("  thread %-8s %-16s ended during the run\n", tid.c_str(), named.first.c_str());
  }
  for (const auto& [tid, named] : a1.each) {
    if (!a0.each.count(tid)) std::printf("  thread %-8s %-16s started during the run\n", tid.c_str(), named.first.c_str());
  }

  agent->stop(std::chrono::milliseconds(3000));
  reference->stop(std::chrono::milliseconds(1000));
  std::string rm = "rm -rf '" + home + "'";
  (void)!std::system(rm.c_str());
  return 0;
}
