#include "agent/inspect/report.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "agent/common/files.h"
#include "agent/common/process.h"
#include "agent/common/text.h"
#include "agent/inspect/csv.h"
#include "agent/inspect/machine_id.h"

namespace corvella_agent::inspect {
namespace {

constexpr size_t kMaxText = 120;

const std::vector<std::string> kFullQuery = {
    "--query-gpu=name,memory.total,driver_version,uuid,serial,temperature.gpu,power.draw,power.limit",
    "--format=csv,noheader,nounits"};
const std::vector<std::string> kShortQuery = {"--query-gpu=name,memory.total,driver_version,uuid",
                                              "--format=csv,noheader,nounits"};

int64_t count_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

// Counted once, when the program starts.
const int64_t g_processors = count_processors();

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first line of `text` that begins with `prefix`, without the prefix; none when there is none.
std::optional<std::string> line_after(const std::string& text, std::string_view prefix) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    pos = end + 1;
  }
  return std::nullopt;
}

// A JSON number as the reports write it: whole numbers without a fraction.
nlohmann::ordered_json num(const std::optional<double>& v) {
  if (!v) return nullptr;
  if (std::floor(*v) == *v && std::fabs(*v) < 1e15) return static_cast<int64_t>(*v);
  return *v;
}

template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

std::optional<std::string> read_text(const std::string& path) {
  auto text = common::read_file(path);
  if (!text) return std::nullopt;
  return *text;
}

// A decimal whole number with an optional sign, and nothing else.
std::optional<long long> whole_number(const std::string& t) {
  size_t digits_from = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  if (t.size() <= digits_from) return std::nullopt;
  for (size_t i = digits_from; i < t.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

}  // namespace

int64_t processor_count() { return g_processors; }

std::optional<std::string> str(std::string_view text) {
  auto t = common::trim(text);
  if (t.empty()) return std::nullopt;
  // Bytes that are not UTF-8 become U+FFFD first, so the cut, made at a character boundary, holds
  // in the JSON too.
  return std::string(common::cut_utf8(common::valid_utf8(t), kMaxText));
}

std::optional<std::string> known(std::string_view text) {
  auto t = common::trim(text);
  if (t.empty() || t.front() == '[' || lower(t) == "n/a") return std::nullopt;
  return str(t);
}

std::optional<double> number(std::string_view text) {
  std::string t(common::trim(text));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v) || v < 0) return std::nullopt;
  // Only decimal forms: strtod would also take hexadecimal numbers.
  if (lower(t).find('x') != std::string::npos) return std::nullopt;
  return v;
}

std::optional<double> total(const std::vector<std::optional<double>>& values) {
  if (values.empty()) return std::nullopt;
  double sum = 0;
  for (const auto& v : values) {
    if (!v) return std::nullopt;
    sum += *v;
  }
  return std::round(sum * 10) / 10;
}

std::vector<GPU> parse_nvidia(std::string_view csv) {
  std::vector<GPU> out;
  for (const auto& row : rows(csv)) {
    if (row.size() < 4 || common::trim(row[0]).empty()) continue;
    GPU g;
    g.name = str(row[0]);
    // A size that no whole number can hold is not guessed at.
    if (auto mem = number(row[1]); mem && *mem < 9.2e18) g.memory_mb = static_cast<int64_t>(*mem);
    g.driver = known(row[2]);
    g.uuid = known(row[3]);
    if (row.size() >= 8) {
      g.serial = known(row[4]);
      g.temperature_c = number(row[5]);
      g.power_w = number(row[6]);
      g.power_limit_w = number(row[7]);
    }
    out.push_back(std::move(g));
  }
  return out;
}

std::optional<std::string> clean_serial(std::string_view text) {
  auto trimmed = common::trim(text);
  if (trimmed.empty()) return std::nullopt;
  std::string low = lower(trimmed);
  auto filler = [](char c) { return c == '0' || c == '-' || c == '.' || c == ' '; };
  if (std::all_of(low.begin(), low.end(), filler)) return std::nullopt;
  for (const char* word : {"n/a", "oem", "none", "unknown"})
    if (low == word) return std::nullopt;
  for (const char* part : {"to be filled", "default string", "system serial number", "not specified",
                           "not applicable", "o.e.m."})
    if (low.find(part) != std::string::npos) return std::nullopt;
  return str(trimmed);
}

std::string default_interface(std::string_view route_text) {
  std::string best;
  long long best_metric = 0;
  bool found = false;
  size_t pos = route_text.find('\n');  // the header line
  if (pos == std::string_view::npos) return {};
  ++pos;
  while (pos < route_text.size()) {
    size_t end = route_text.find('\n', pos);
    if (end == std::string_view::npos) end = route_text.size();
    std::string line(route_text.substr(pos, end - pos));
    pos = end + 1;
    std::vector<std::string> f;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t b = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > b) f.push_back(line.substr(b, i - b));
    }
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
    char* e = nullptr;
    unsigned long flags = std::strtoul(f[3].c_str(), &e, 16);
    if (f[3].empty() || *e != '\0' || !(flags & 1)) continue;
    auto metric_value = whole_number(f[6]);
    if (!metric_value) continue;
    long long metric = *metric_value;
    if (!found || metric < best_metric) {
      best = f[0];
      best_metric = metric;
      found = true;
    }
  }
  return best;
}

std::string machine_default_interface() {
  auto text = read_text("/proc/net/route");
  if (!text) return {};
  std::string name = default_interface(*text);
  if (name.find('/') != std::string::npos || name.find('.') != std::string::npos) return {};
  return name;
}

std::optional<int64_t> link_speed(std::string_view text) {
  auto v = whole_number(std::string(common::trim(text)));
  if (!v || *v < 1) return std::nullopt;
  return *v;
}

common::Result<std::string> run_tool(const common::ContextPtr& ctx, const std::string& program,
                                     const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) {
  common::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.capture_stderr = true;
  auto outcome = common::run(cmd, ctx, limit);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->timed_out) return common::fail(program + ": time limit reached");
  if (outcome->cancelled) return common::fail(ctx->reason());
  if (outcome->exit_code != 0) {
    if (outcome->signal) return common::fail(program + ": signal " + std::to_string(outcome->signal));
    return common::fail(program + ": exit status " + std::to_string(outcome->exit_code));
  }
  return outcome->out;
}

std::vector<GPU> nvidia(const common::ContextPtr& ctx, std::chrono::milliseconds limit) {
  auto out = run_tool(ctx, "nvidia-smi", kFullQuery, limit);
  if (!out) out = run_tool(ctx, "nvidia-smi", kShortQuery, limit);
  if (!out) return {};
  return parse_nvidia(*out);
}

std::optional<std::string> cpu_model(const std::string& cpuinfo) {
  auto rest = line_after(cpuinfo, "model name");
  if (!rest) return std::nullopt;
  auto colon = rest->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return str(rest->substr(colon + 1));
}

std::optional<int64_t> mem_total_mb(const std::string& meminfo) {
  auto rest = line_after(meminfo, "MemTotal:");
  if (!rest) return std::nullopt;
  std::string t(common::trim(*rest));
  auto kb = whole_number(t.substr(0, t.find_first_of(" \t")));
  if (!kb) return std::nullopt;
  return *kb / 1024;
}

std::optional<std::string> pretty_name(const std::string& os_release) {
  auto rest = line_after(os_release, "PRETTY_NAME=");
  if (!rest) return std::nullopt;
  std::string v = *rest;
  size_t b = v.find_first_not_of('"');
  if (b == std::string::npos) return std::nullopt;
  size_t e = v.find_last_not_of('"');
  return str(v.substr(b, e - b + 1));
}

Report collect(const common::ContextPtr& ctx, const Isolation& isolation) {
  Report r;
  if (isolation.tiers) r.isolation = isolation.tiers();
  if (isolation.container_runtime) r.container_runtime = str(isolation.container_runtime(ctx));
  if (isolation.kvm) r.kvm = isolation.kvm();
  r.cpu_cores = processor_count();

  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0) r.hostname = str(host);

  if (auto text = read_text("/proc/cpuinfo")) r.cpu_model = cpu_model(*text);
  if (auto text = read_text("/proc/meminfo")) r.memory_mb = mem_total_mb(*text);
  if (auto text = read_text("/etc/os-release")) r.os_version = pretty_name(*text);
  if (auto id = machine_id(); !id.empty()) r.machine_id = id;
  if (auto serial = read_text("/sys/class/dmi/id/product_serial")) r.system_serial = clean_serial(*serial);

  struct statvfs st{};
  if (::statvfs(".", &st) == 0) {
    r.disk_free_mb = static_cast<int64_t>(static_cast<unsigned long long>(st.f_bavail) * st.f_frsize / 1048576);
    r.disk_total_mb = static_cast<int64_t>(static_cast<unsigned long long>(st.f_blocks) * st.f_frsize / 1048576);
  }
  if (auto iface = machine_default_interface(); !iface.empty()) {
    if (auto speed = read_text("/sys/class/net/" + iface + "/speed")) r.network_mbps = link_speed(*speed);
  }
  r.gpus = nvidia(ctx);
  std::vector<std::optional<double>> draws;
  for (const auto& g : r.gpus) draws.push_back(g.power_w);
  r.power_w = total(draws);
  return r;
}

Report link_report(const common::ContextPtr& ctx, const Isolation& isolation,
                   std::vector<std::string> kinds, std::vector<Listed> models, bool open_sessions) {
  Report r = collect(ctx, isolation);
  r.access = std::move(kinds);
  r.models = std::move(models);
  if (open_sessions && r.isolation.empty()) r.isolation = {"sandbox"};
  return r;
}

nlohmann::ordered_json Report::to_json() const {
  nlohmann::ordered_json j;
  j["os"] = "linux";
  j["arch"] = "amd64";
  j["os_version"] = opt(os_version);
  j["hostname"] = opt(hostname);
  j["machine_id"] = opt(machine_id);
  j["system_serial"] = opt(system_serial);
  j["cpu"] = nlohmann::ordered_json{{"model", opt(cpu_model)}, {"cores", cpu_cores}};
  j["memory_mb"] = opt(memory_mb);
  j["disk_free_mb"] = opt(disk_free_mb);
  j["disk_total_mb"] = opt(disk_total_mb);
  j["network_mbps"] = opt(network_mbps);
  j["power_w"] = num(power_w);
  auto list = nlohmann::ordered_json::array();
  for (const auto& g : gpus) {
    nlohmann::ordered_json o;
    o["name"] = opt(g.name);
    o["memory_mb"] = opt(g.memory_mb);
    o["driver"] = opt(g.driver);
    o["uuid"] = opt(g.uuid);
    o["serial"] = opt(g.serial);
    o["temperature_c"] = num(g.temperature_c);
    o["power_w"] = num(g.power_w);
    o["power_limit_w"] = num(g.power_limit_w);
    list.push_back(std::move(o));
  }
  j["gpus"] = std::move(list);
  j["agent_version"] = kAgentVersion;
  j["isolation"] = isolation;
  j["container_runtime"] = opt(container_runtime);
  j["kvm"] = kvm;
  j["access"] = access;
  if (!models.empty()) {
    auto m = nlohmann::ordered_json::array();
    for (const auto& l : models) m.push_back({{"name", l.name}, {"context_tokens", opt(l.context_tokens)}});
    j["models"] = std::move(m);
  }
  return j;
}

}  // namespace corvella_agent::inspect
