#include "agent/work/work.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/common/process.h"
#include "agent/common/text.h"

namespace corvella_agent::work {
namespace {

constexpr int64_t kMaxRounds = 5'000'000;
constexpr int64_t kCheckEvery = 65'536;

using common::fail;

std::string hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Input fields as a JSON decoder into typed fields reads them: absent or null is zero.
bool read_text(const nlohmann::json& in, const char* key, std::string& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool read_int(const nlohmann::json& in, const char* key, int64_t& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = it->get<int64_t>();
    return true;
  }
  return false;
}
bool read_number(const nlohmann::json& in, const char* key, double& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

std::string temp_root() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

// The interpreter: CORVELLA_PYTHON when set and not empty, else "python3", on the search path.
std::string find_python() {
  const char* v = std::getenv("CORVELLA_PYTHON");
  std::string name = (v && *v) ? v : "python3";
  if (name.find('/') == std::string::npos) return common::look_path(name);
  struct stat st{};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(name.c_str(), X_OK) != 0) return {};
  return name;
}

// Why a finished program counts as failed; empty when it succeeded.
std::string failure_of(const common::Outcome& o, const common::ContextPtr& ctx) {
  if (o.cancelled || o.timed_out) return ctx->done() ? ctx->reason() : "signal: killed";
  if (o.signal) {
    std::string name = ::strsignal(o.signal);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  if (o.exit_code != 0) return "exit status " + std::to_string(o.exit_code);
  return {};
}

nlohmann::ordered_json ordered(const nlohmann::json& j) { return nlohmann::ordered_json::parse(j.dump()); }

// A folder for one benchmark run, removed with everything in it when the run ends.
struct Scratch {
  std::string root, code, work;
  ~Scratch() {
    if (!root.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  }
};

common::Status make_scratch(Scratch& s) {
  std::string tmpl = temp_root() + "/corvella-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail("mkdtemp " + tmpl + ": " + std::strerror(errno));
  s.root = tmpl;
  s.code = s.root + "/code";
  s.work = s.root + "/work";
  if (::mkdir(s.code.c_str(), 0755) != 0) return fail("mkdir " + s.code + ": " + std::strerror(errno));
  if (::mkdir(s.work.c_str(), 0777) != 0) return fail("mkdir " + s.work + ": " + std::strerror(errno));
  // The box's unprivileged user writes here and reads the code; umask must not narrow that.
  if (::chmod(s.work.c_str(), 0777) != 0 || ::chmod(s.code.c_str(), 0755) != 0 ||
      ::chmod(s.root.c_str(), 0755) != 0)
    return fail("chmod " + s.root + ": " + std::strerror(errno));
  std::string program = s.code + "/bench.py";
  int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("create " + program + ": " + std::strerror(errno));
  size_t left = std::strlen(kBenchProgram);
  const char* p = kBenchProgram;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string msg = "write " + program + ": " + std::strerror(errno);
      ::close(fd);
      return fail(msg);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::close(fd) != 0) return fail("close " + program + ": " + std::strerror(errno));
  return {};
}

std::string run_name() {
  unsigned char b[6];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& x : b) x = static_cast<unsigned char>(std::rand());
  }
  return "bench-" + hex(b, sizeof b);
}

}  // namespace

common::Result<nlohmann::ordered_json> cpu_hash(const common::ContextPtr& ctx, const nlohmann::json& input) {
  std::string seed;
  int64_t rounds = 0;
  if (!(input.is_object() || input.is_null()) ||
      (input.is_object() && (!read_text(input, "seed", seed) || !read_int(input, "rounds", rounds))) ||
      rounds < 1 || rounds > kMaxRounds)
    return fail(kBadInput);
  auto start = std::chrono::steady_clock::now();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  std::string value = seed;
  const unsigned char* data = reinterpret_cast<const unsigned char*>(value.data());
  size_t len = value.size();
  for (int64_t i = 0; i < rounds; ++i) {
    if (i % kCheckEvery == 0 && ctx->done()) return fail(ctx->reason());
    SHA256(data, len, digest);
    data = digest;
    len = SHA256_DIGEST_LENGTH;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  nlohmann::ordered_json out;
  out["digest"] = hex(digest, sizeof digest);
  out["ms"] = static_cast<int64_t>(ms.count());
  return out;
}

common::Result<nlohmann::json> bench_output(const common::Result<std::string>& ran) {
  if (!ran) return fail(std::string(kNotFinished) + ": " + ran.error().text);
  if (common::json_too_deep(*ran)) return fail(kNotAResult);
  auto doc = nlohmann::json::parse(common::trim(*ran), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(kNotAResult);
  return doc;
}

common::Result<nlohmann::ordered_json> gpu_bench(const common::ContextPtr& ctx, const nlohmann::json& input,
                                                 const BenchOptions& options) {
  int64_t seed = 0;
  double seconds = 0, fill_pct = 0;
  if (!(input.is_object() || input.is_null()) ||
      (input.is_object() && (!read_int(input, "seed", seed) || !read_number(input, "seconds", seconds) ||
                             !read_number(input, "fill_pct", fill_pct))) ||
      !(seconds >= 1 && seconds <= 60) || !(fill_pct >= 0 && fill_pct <= 90))
    return fail(kBadInput);

  std::string python = find_python();
  if (python.empty()) return fail(kNoPython);

  Scratch scratch;
  if (auto made = make_scratch(scratch); !made) return std::unexpected(made.error());

  std::vector<std::string> args = {std::to_string(seed), common::number_text(seconds),
                                   common::number_text(fill_pct)};
  const int64_t whole_seconds = static_cast<int64_t>(std::floor(seconds));
  auto limited = common::Context::with_timeout(ctx, options.slack + std::chrono::seconds(whole_seconds));

  const BenchBox& box = options.box;
  if (box.can_isolate && box.run && box.can_isolate()) {
    BoxedRun run;
    run.id = run_name();
    run.code = scratch.code;
    run.work = scratch.work;
    run.max_seconds = whole_seconds + options.slack.count();
    run.command = {python, "/job/code/bench.py"};
    run.command.insert(run.command.end(), args.begin(), args.end());
    run.mem_mb = options.mem_mb;
    // A stop of the run stops its box at once: the accelerator is free again without waiting
    // for the box's own limit.
    // The hook holds its own copy of the stop function: a stop that runs on another thread may
    // still be under way when this call has returned.
    uint64_t hook = 0;
    if (box.stop) hook = limited->on_cancel([stop = box.stop, id = run.id] { stop(id); });
    auto ran = box.run(limited, run);
    limited->remove_callback(hook);
    if (limited->done()) {
      if (box.stop) box.stop(run.id);
      return fail(limited->reason());
    }
    auto result = bench_output(ran);
    if (result && !result->contains("error")) {
      (*result)["boxed"] = "yes";
      return ordered(*result);
    }
  }

  common::Command cmd;
  cmd.argv = {python, scratch.code + "/bench.py"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + scratch.work};
  cmd.dir = scratch.work;
  // The program's standard error is read by no one: its warnings must not reach ours, where a
  // failure's last line is the reason.
  cmd.capture_stderr = true;
  common::Result<std::string> ran = common::fail("");
  if (auto outcome = common::run(cmd, limited); !outcome) {
    ran = std::unexpected(outcome.error());
  } else if (auto why = failure_of(*outcome, limited); !why.empty()) {
    ran = common::fail(why);
  } else {
    ran = outcome->out;
  }
  auto result = bench_output(ran);
  if (!result) return std::unexpected(result.error());
  if (auto e = result->find("error"); e != result->end() && e->is_string()) return fail(e->get<std::string>());
  (*result)["boxed"] = "no";
  return ordered(*result);
}

std::map<std::string, Workload> builtin(const BenchOptions& bench) {
  return {
      {"cpu-hash@1", cpu_hash},
      {"gpu-bench@1",
       [bench](const common::ContextPtr& ctx, const nlohmann::json& input) { return gpu_bench(ctx, input, bench); }},
  };
}

}  // namespace corvella_agent::work
