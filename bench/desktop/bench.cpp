// Desktop program benchmarks; run under desktop/tests/session.sh (a private X server and bus):
//   1. the bridge round trip of a trivial command, timed inside the page: an inline command
//      (stop_asking) and a task command (session_view of the test build), median and p99;
//   2. the program's memory (PSS of the program and its web processes) with the window shown,
//      beside a bare WebKitGTK window measured in the same run;
//   3. the program signed in (a service double and a Secret Service of the run's own), its window
//      shown and idle (untouched for 20 s) on the computer screen: CPU time and PSS of the program and
//      its web processes over a span (60 s, or the seconds given as the first argument), then the CPU time over the
//      same span with the window hidden, beside the bare window over the same span; then the memory
//      no other process shares (USS) of both, which other programs mapping the same libraries leave alone.
// Goals: round trip <= 1 ms median; PSS <= 1.1 x the bare window; idle and shown, at most 0.05 of
// one core and PSS <= 1.3 x the bare window.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/tests/harness.h"
#include "bench/desktop/signed_in.h"
#include "desktop/src/lib/renderer.h"
#include "testing/keyring/private_bus.h"

using namespace corvella_desktop::testing;
using json = nlohmann::json;

namespace {

// The page's clock has a coarse grain (1 ms in WebKit), so calls are timed in batches: each figure
// is the mean call time of one batch.
constexpr int warmup = 10;    // batches
constexpr int batches = 200;
constexpr int batch = 25;     // calls per batch

// The fields of /proc/<pid>/stat after the command name (state first); empty when it is gone.
std::istringstream stat_fields(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return std::istringstream(close == std::string::npos ? std::string() : text.substr(close + 2));
}

// Process ids below `root` (and root itself).
std::set<int> tree(int root) {
  std::set<int> out{root};
  bool grew = true;
  while (grew) {
    grew = false;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0 || out.contains(pid)) continue;
      auto rest = stat_fields(pid);
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      if (out.contains(ppid)) {
        out.insert(pid);
        grew = true;
      }
    }
    closedir(d);
  }
  return out;
}

// The sum of the given fields of a process's smaps_rollup, in KiB.
long rollup_kib(int pid, std::initializer_list<std::string_view> fields) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long sum = 0;
  while (std::getline(in, line))
    for (std::string_view field : fields)
      if (line.starts_with(field)) sum += std::atol(line.c_str() + field.size());
  return sum;
}

long tree_pss_kib(int root) {
  long sum = 0;
  for (int pid : tree(root)) sum += rollup_kib(pid, {"Pss:"});
  return sum;
}

// Memory no other process shares (USS): unlike PSS, it does not move with what other programs
// on the machine map of the same libraries.
long tree_private_kib(int root) {
  long sum = 0;
  for (int pid : tree(root)) sum += rollup_kib(pid, {"Private_Clean:", "Private_Dirty:"});
  return sum;
}

// CPU seconds (user and system) used so far by the processes below `root`.
double tree_cpu_s(int root) {
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double sum = 0;
  for (int pid : tree(root)) {
    auto rest = stat_fields(pid);
    std::string field;
    for (int i = 3; i < 14; ++i) rest >> field;  // state .. cmajflt
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    sum += static_cast<double>(utime + stime) / tick;
  }
  return sum;
}

// Cores used by the processes below `root` over `span`.
double cores_over(int root, std::chrono::seconds span) {
  double before = tree_cpu_s(root);
  std::this_thread::sleep_for(span);
  return (tree_cpu_s(root) - before) / static_cast<double>(span.count());
}

bool window_shown(XServer& x, const std::string& title, int pid) {
  for (const auto& w : x.windows(title))
    if (w.pid == pid && w.mapped && w.width >= 100) return true;
  return false;
}

// PSS after the window showed and the page settled; the largest of a few readings.
long settled_pss(XServer& x, const std::string& title, Program& p) {
  if (!eventually([&] { return window_shown(x, title, p.pid()); })) return -1;
  std::this_thread::sleep_for(4s);
  long best = 0;
  for (int i = 0; i < 5; ++i) {
    best = std::max(best, tree_pss_kib(p.pid()));
    std::this_thread::sleep_for(300ms);
  }
  return best;
}

void report_round_trip(WebDriver& driver, const char* what, const std::string& command) {
  std::string script = "const t = [];"
                       "for (let b = 0; b < " + std::to_string(warmup + batches) + "; b++) {"
                       "  const a = performance.now();"
                       "  for (let i = 0; i < " + std::to_string(batch) + "; i++) await window.probe.call('" + command + "');"
                       "  t.push((performance.now() - a) / " + std::to_string(batch) + "); }"
                       "return t.slice(" + std::to_string(warmup) + ");";
  json times = driver.run(script);
  if (!times.is_array() || times.empty()) {
    std::printf("round trip %s: no figures (%s)\n", what, times.dump().c_str());
    return;
  }
  std::vector<double> ms = times.get<std::vector<double>>();
  std::sort(ms.begin(), ms.end());
  double median = ms[ms.size() / 2];
  double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("round trip %-24s median %.3f ms  p99 %.3f ms  (%zu batches of %d calls; goal: median <= 1 ms)\n", what,
              median, p99, ms.size(), batch);
}

}  // namespace

void report_idle(XServer& x, const Home& home, std::chrono::seconds span) {
  SignedIn signed_in(home, [](corvella_testing::ServiceDouble&) {});
  if (!signed_in.ok) {
    std::printf("idle: the sign-in through the page did not finish\n");
    return;
  }
  double shown_cores = 0, hidden_cores = 0, bare_cores = 0;
  long shown_pss = 0, bare_pss = 0, shown_private = 0, bare_private = 0;
  {
    Program p(CORVELLA_DESKTOP, {}, home);
    if (settled_pss(x, "Corvella", p) < 0) {
      std::printf("idle: the window never showed\n");
      return;
    }
    // Untouched, the page's endless motion comes to rest 15 s after the window opened.
    std::this_thread::sleep_for(20s);
    if (signed_in.server.requests_to("/api/v1/me").empty()) {
      std::printf("idle: the program never asked who is signed in\n");
      return;
    }
    shown_cores = cores_over(p.pid(), span);
    shown_pss = tree_pss_kib(p.pid());
    shown_private = tree_private_kib(p.pid());
    for (const auto& w : x.windows("Corvella"))
      if (w.pid == p.pid() && w.width >= 100) x.close(w.id);  // closing hides the window
    std::this_thread::sleep_for(2s);
    hidden_cores = cores_over(p.pid(), span);
  }
  {
    Home bare_home;
    Program p(CORVELLA_BARE_WINDOW, {}, bare_home);
    bare_pss = settled_pss(x, "Bare", p);
    bare_private = tree_private_kib(p.pid());
    bare_cores = cores_over(p.pid(), span);
  }
  std::printf("idle on the computer screen, %lld s (program and web processes): shown %.3f cores, PSS %ld KiB; "
              "hidden %.3f cores; bare WebKitGTK window %.3f cores, PSS %ld KiB; PSS ratio %.2f "
              "(goal: <= 0.05 cores shown, PSS ratio <= 1.30)\n",
              static_cast<long long>(span.count()), shown_cores, shown_pss, hidden_cores, bare_cores, bare_pss,
              bare_pss > 0 ? static_cast<double>(shown_pss) / bare_pss : 0.0);
  std::printf("idle, unshared memory (USS): program %ld KiB, bare WebKitGTK window %ld KiB, ratio %.2f\n", shown_private,
              bare_private, bare_private > 0 ? static_cast<double>(shown_private) / bare_private : 0.0);
}

int main(int argc, char** argv) {
  std::chrono::seconds span(argc > 1 ? std::atoi(argv[1]) : 60);
  // The bare window draws the way the program does: the renderer the program would choose here is
  // chosen for every process of the run (a value given to the run wins, as it does in the program).
  corvella_desktop::lib::choose_renderer();
  const char* dmabuf = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  std::printf("renderer: DMA-BUF %s\n", dmabuf && std::string(dmabuf) != "0" ? "off" : "on");
  // The session bus of the run, with its own keyring: made before anything talks to the bus.
  corvella_testing::PrivateBus bus(true);
  XServer x;
  if (!x.connected()) {
    std::fprintf(stderr, "no X server: run under desktop/tests/session.sh\n");
    return 1;
  }
  {
    Home home;
    WebDriver driver(CORVELLA_DESKTOP_TESTING, {"--automation", "--probe"}, home);
    if (!driver.started()) {
      std::fprintf(stderr, "%s\n", driver.failure().c_str());
      return 1;
    }
    eventually([&] { return driver.run("return !!window.probe;") == json(true); });
    report_round_trip(driver, "inline (stop_asking)", "stop_asking");
    report_round_trip(driver, "task (session_view)", "session_view");
  }
  long program = 0, bare = 0;
  {
    Home home;
    Program p(CORVELLA_DESKTOP, {}, home);
    program = settled_pss(x, "Corvella", p);
  }
  {
    Home home;
    Program p(CORVELLA_BARE_WINDOW, {}, home);
    bare = settled_pss(x, "Bare", p);
  }
  std::printf("memory (PSS, program and web processes): corvella-desktop %ld KiB, bare WebKitGTK window %ld KiB, "
              "ratio %.2f (goal <= 1.10)\n",
              program, bare, bare > 0 ? static_cast<double>(program) / bare : 0.0);
  if (!bus.trouble().empty()) {
    std::printf("idle: no Secret Service (%s)\n", bus.trouble().c_str());
    return 0;
  }
  Home home;
  report_idle(x, home, span);
  return 0;
}
