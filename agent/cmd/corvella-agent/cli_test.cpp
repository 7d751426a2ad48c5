#include "agent/cmd/corvella-agent/cli.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sstream>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <algorithm>

#include "agent/common/process.h"
#include "testing/double/double.h"
#include "testing/double/enrollment.h"

namespace corvella_agent::cli {
namespace {

namespace fs = std::filesystem;
using corvella_testing::EnrollmentDouble;
using corvella_testing::HttpResponse;
using corvella_testing::ServiceDouble;

const std::string kRedeem = "/api/v1/enrollment_codes/redeem";

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The machine identifier worked out here on its own: SHA-256 hex of the first machine-id file
// that holds more than white space.
std::string expected_hardware_id() {
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string text = slurp(file);
    auto b = text.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) continue;
    auto e = text.find_last_not_of(" \t\r\n\v\f");
    std::string id = text.substr(b, e - b + 1);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(id.data(), id.size(), md, &n, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < n; ++i) {
      std::snprintf(two, sizeof two, "%02x", md[i]);
      hex += two;
    }
    return hex;
  }
  return "";
}

struct Ran {
  int status;
  std::string out, err;
};

class AgentCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvella-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    identity_ = dir_ / "config" / "corvella" / "agent.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the real program with a private configuration folder.
  Ran program(const std::vector<std::string>& args, std::vector<std::string> extra_env = {}) {
    common::Command cmd;
    cmd.argv = {CORVELLA_AGENT_BIN};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                    "HOME=" + dir_.string(),
                                    "XDG_CONFIG_HOME=" + (dir_ / "config").string()};
    for (const auto& extra : extra_env) {
      std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(extra);
    }
    cmd.env = env;
    auto outcome = common::run(cmd, common::Context::background(), std::chrono::seconds(60));
    EXPECT_TRUE(outcome.has_value());
    return {outcome->exit_code, outcome->out, outcome->err};
  }

  // Runs the command line in this process.
  Ran in_process(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int status = cli::main(args, {out, err});
    return {status, out.str(), err.str()};
  }

  fs::path dir_;
  fs::path identity_;
};

TEST_F(AgentCli, OutputContract) {
  const std::string usage = std::string("corvella-agent: ") + kUsage + "\n";
  const std::string not_typed =
      "corvella-agent: this command is run by the machine's SSH server for a session; it is not "
      "for typing\n";
  const std::string enroll_flags =
      "Usage of enroll:\n"
      "  -code string\n"
      "    \tthe one-time code a member issued\n"
      "  -identity string\n"
      "    \twhere to keep the identity (default: the user's configuration folder)\n"
      "  -name string\n"
      "    \ta name for this machine\n"
      "  -server string\n"
      "    \tthe server's address, https://HOST\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;       // exact, or a prefix when `err_prefix`
    bool err_prefix;
    int status;
  };
  const Case cases[] = {
      {{}, "", usage, false, 1},
      {{"help"}, "", usage, false, 1},
      {{"Enroll"}, "", usage, false, 1},
      {{"--server", "x"}, "", usage, false, 1},
      {{"enroll", "-h"}, "", enroll_flags, false, 0},
      {{"enroll", "--help"}, "", enroll_flags, false, 0},
      {{"enroll", "--bogus"}, "", "flag provided but not defined: -bogus\n" + enroll_flags, false, 2},
      {{"enroll", "--server"}, "", "flag needs an argument: -server\n" + enroll_flags, false, 2},
      {{"enroll", "--server", "https://s", "--code", "CV-1"}, "",
       "corvella-agent: enroll needs --server, --code and --name\n", false, 1},
      {{"enroll", "--code=CV-1", "--name=n"}, "",
       "corvella-agent: enroll needs --server, --code and --name\n", false, 1},
      {{"bench", "--seconds", "abc"}, "",
       "invalid value \"abc\" for flag -seconds: parse error\nUsage of bench:\n", true, 2},
      {{"bench", "-help"}, "", "Usage of bench:\n  -fill-pct float\n", true, 0},
      {{"connect", "--control=maybe"}, "",
       "invalid boolean value \"maybe\" for -control: parse error\nUsage of connect:\n", true, 2},
      {{"run", "--no-isolation=x"}, "", "invalid boolean value \"x\" for -no-isolation", true, 2},
      {{"forget", "--identity"}, "", "flag needs an argument: -identity\nUsage of forget:\n", true, 2},
      {{"tenant-shell"}, "", not_typed, false, 1},
      {{"tenant-box", "--session"}, "", not_typed, false, 1},
      {{"tenant-box", "--session", "s1", "more"}, "", not_typed, false, 1},
      {{"tenant-shell", "-session", "s1"}, "", not_typed, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    for (bool real : {true, false}) {
      SCOPED_TRACE(real ? "program" : "in process");
      Ran r = real ? program(c.args) : in_process(c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.out);
      if (c.err_prefix) {
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      } else {
        EXPECT_EQ(r.err, c.err);
      }
    }
  }
}

TEST_F(AgentCli, EnrollWithAMissingFlagSendsNothing) {
  ServiceDouble service;
  EnrollmentDouble enrollment(service);
  enrollment.issue("CV-1", {"dev-1", "cvd_t", ""});
  Ran r = program({"enroll", "--server", service.base_url(), "--code", "CV-1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "corvella-agent: enroll needs --server, --code and --name\n");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(enrollment.used("CV-1"));
  EXPECT_FALSE(fs::exists(identity_));
}

TEST_F(AgentCli, EnrollSavesTheIdentityAndForgetRemovesIt) {
  ServiceDouble service;
  EnrollmentDouble enrollment(service);
  enrollment.issue("CV-AAAA-BBBB-CCCC", {"dev-7", "cvd_0123456789", "a1b2"});

  Ran r = program({"enroll", "--server", service.base_url() + "/", "--code", "CV-AAAA-BBBB-CCCC",
                   "--name", "rig \"north\""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "enrolled as \"rig \\\"north\\\"\", device dev-7\nidentity saved to " +
                       identity_.string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp(identity_),
            "{\n"
            "  \"server\": \"" + service.base_url() + "\",\n"
            "  \"device_id\": \"dev-7\",\n"
            "  \"token\": \"cvd_0123456789\",\n"
            "  \"name\": \"rig \\\"north\\\"\",\n"
            "  \"manifest_key\": \"a1b2\"\n"
            "}");
  EXPECT_EQ(mode_of(identity_), 0600u);
  EXPECT_EQ(mode_of(identity_.parent_path()), 0700u);

  auto sent = service.requests_to(kRedeem);
  ASSERT_EQ(sent.size(), 1u);
  auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["platform"], "linux");
  std::string hw = expected_hardware_id();
  if (hw.empty()) {
    EXPECT_FALSE(body.contains("hardware_id"));
  } else {
    EXPECT_EQ(body["hardware_id"], hw);
  }

  // forget removes only the identity; a second forget still succeeds.
  std::ofstream(identity_.parent_path() / "control.json") << "{}";
  const std::string removed = "this machine's identity is removed (" + identity_.string() + ")\n";
  for (int round = 0; round < 2; ++round) {
    Ran f = program({"forget"});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, removed);
    EXPECT_EQ(f.err, "");
  }
  EXPECT_FALSE(fs::exists(identity_));
  EXPECT_TRUE(fs::exists(identity_.parent_path() / "control.json"));
}

TEST_F(AgentCli, EnrollTakesTheCodeFromTheEnvironment) {
  ServiceDouble service;
  EnrollmentDouble enrollment(service);
  enrollment.issue("CV-ENV", {"dev-e", "cvd_e", ""});
  enrollment.issue("CV-FLAG", {"dev-f", "cvd_f", ""});
  fs::path other = dir_ / "elsewhere" / "id.json";

  Ran r = program({"enroll", "--server", service.base_url(), "--name", "n", "--identity", other},
                  {"CORVELLA_ENROLL_CODE=CV-ENV"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(enrollment.used("CV-ENV"));
  EXPECT_EQ(r.out, "enrolled as \"n\", device dev-e\nidentity saved to " + other.string() + "\n");
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(fs::exists(identity_)) << "--identity moves the file";

  // --code given by hand wins over the environment.
  Ran f = program({"enroll", "--server", service.base_url(), "--name", "n", "--code", "CV-FLAG"},
                  {"CORVELLA_ENROLL_CODE=CV-ENV"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_TRUE(enrollment.used("CV-FLAG"));
  EXPECT_NE(slurp(identity_).find("dev-f"), std::string::npos);
}

TEST_F(AgentCli, EveryRefusalHasItsLineAndKeepsNoFile) {
  ServiceDouble service;
  struct Case {
    const char* what;
    HttpResponse reply;
    std::string line;
  };
  const Case cases[] = {
      {"404", HttpResponse::json(404, R"({"error":"not_found"})"),
       "the code was not accepted: it is unknown, already used or expired"},
      {"429", HttpResponse::json(429, R"({"error":"slow_down","retry_ms":90000})"),
       "too many tries from this address: wait 1m30s"},
      {"error and detail", HttpResponse::json(409, R"({"error":"taken","detail":"that name is in use"})"),
       "the server refused the request: taken that name is in use"},
      {"unreadable 200", HttpResponse::text(200, "{not json"), "unexpected answer from the server: status 200"},
      {"token without the prefix",
       HttpResponse::json(200, R"({"device":{"id":"d","name":"n"},"device_token":"tok_123"})"),
       "unexpected answer from the server: status 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.script("POST", kRedeem, {c.reply});
    Ran r = program({"enroll", "--server", service.base_url(), "--code", "CV-1", "--name", "n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvella-agent: " + c.line + "\n");
    EXPECT_FALSE(fs::exists(identity_));
    EXPECT_FALSE(fs::exists(identity_.string() + ".tmp"));
  }

  Ran plain = program({"enroll", "--server", "http://svc.example", "--code", "CV-1", "--name", "n"});
  EXPECT_EQ(plain.err, "corvella-agent: refusing to enroll over plain http: use an https address\n");
  EXPECT_EQ(plain.status, 1);
}

TEST_F(AgentCli, EnrollDoesNotFollowAPlantedLinkAtTheTmpPath) {
  ServiceDouble service;
  EnrollmentDouble enrollment(service);
  enrollment.issue("CV-1", {"dev-1", "cvd_t", ""});
  fs::create_directories(identity_.parent_path());
  fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "not yours";
  fs::create_symlink(victim, identity_.string() + ".tmp");

  Ran r = program({"enroll", "--server", service.base_url(), "--code", "CV-1", "--name", "n"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(victim), "not yours");
  EXPECT_NE(slurp(identity_).find("\"cvd_t\""), std::string::npos);
  EXPECT_FALSE(fs::is_symlink(identity_));
}

TEST_F(AgentCli, SaveFailureAfterRedeemHasItsOwnLine) {
  ServiceDouble service;
  EnrollmentDouble enrollment(service);
  enrollment.issue("CV-1", {"dev-1", "cvd_t", ""});
  std::ofstream(dir_ / "plain-file") << "x";
  Ran r = program({"enroll", "--server", service.base_url(), "--code", "CV-1", "--name", "n",
                   "--identity", (dir_ / "plain-file" / "agent.json").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("corvella-agent: enrolled, but could not save the identity: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST_F(AgentCli, NoConfigurationFolder) {
  ServiceDouble service;
  EnrollmentDouble enrollment(service);
  enrollment.issue("CV-1", {"dev-1", "cvd_t", ""});
  Ran f = program({"forget"}, {"XDG_CONFIG_HOME=relative/dir"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err,
            "corvella-agent: cannot find a folder to keep the identity in: path in "
            "$XDG_CONFIG_HOME is relative\n");
  // enroll finds out before it spends the code.
  Ran e = program({"enroll", "--server", service.base_url(), "--code", "CV-1", "--name", "n"},
                  {"XDG_CONFIG_HOME=relative/dir"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err,
            "corvella-agent: cannot find a folder to keep the identity in: path in "
            "$XDG_CONFIG_HOME is relative\n");
  EXPECT_FALSE(enrollment.used("CV-1"));
}

}  // namespace
}  // namespace corvella_agent::cli

namespace corvella_agent::cli {
namespace {

TEST_F(AgentCli, BenchPrintsOneJsonValueOrOneFailureLine) {
  const std::string standins = CORVELLA_STANDINS;
  fs::create_directory(dir_ / "bin");
  for (const char* name : {"bench-python", "bench-python-nocuda"})
    fs::create_symlink(standins + "/bench-python", dir_ / "bin" / name);

  Ran ok = program({"bench"}, {"CORVELLA_PYTHON=" + (dir_ / "bin" / "bench-python").string()});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  ASSERT_TRUE(ok.out.ends_with("}\n"));
  EXPECT_TRUE(ok.out.starts_with("{\n  \"")) << "indented by two spaces: " << ok.out;
  auto result = nlohmann::json::parse(ok.out);
  EXPECT_EQ(result["standin"]["args"], "1 6 50") << "defaults: seed 1, 6 seconds, 50 percent";
  EXPECT_TRUE(result["boxed"] == "no" || result["boxed"] == "yes");
  EXPECT_EQ(result["gpu"], "Stand-in RTX");

  // The program's own warnings on standard error are not the agent's: a success leaves it empty.
  fs::create_symlink(standins + "/bench-python", dir_ / "bin" / "bench-python-noisy");
  Ran noisy = program({"bench"}, {"CORVELLA_PYTHON=" + (dir_ / "bin" / "bench-python-noisy").string()});
  ASSERT_EQ(noisy.status, 0) << noisy.err;
  EXPECT_EQ(noisy.err, "");
  EXPECT_EQ(nlohmann::json::parse(noisy.out)["gpu"], "Stand-in RTX");

  Ran flags = program({"bench", "--seconds=2.5", "-fill-pct", "0"},
                      {"CORVELLA_PYTHON=" + (dir_ / "bin" / "bench-python").string()});
  ASSERT_EQ(flags.status, 0) << flags.err;
  EXPECT_EQ(nlohmann::json::parse(flags.out)["standin"]["args"], "1 2.5 0");

  struct Case {
    std::vector<std::string> args;
    std::string python;
    std::string line;
  };
  const Case cases[] = {
      {{"bench"}, (dir_ / "bin" / "bench-python-nocuda").string(), "PyTorch sees no CUDA accelerator"},
      {{"bench"}, (dir_ / "bin" / "missing").string(), "no Python was found for the benchmark"},
      {{"bench", "--seconds", "0.5"}, (dir_ / "bin" / "bench-python").string(),
       "the task's input is not valid for this workload"},
      {{"bench", "--fill-pct", "95"}, (dir_ / "bin" / "bench-python").string(),
       "the task's input is not valid for this workload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.python);
    Ran r = program(c.args, {"CORVELLA_PYTHON=" + c.python});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "corvella-agent: " + c.line + "\n");
  }
}

// The processes whose environment holds `entry` (the benchmark's program gets HOME=<its folder>).
std::vector<pid_t> processes_with(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::string env = slurp(e.path() / "environ");
    size_t pos = 0;
    while (pos < env.size()) {
      size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      if (end - pos >= entry.size() && env.compare(pos, entry.size(), entry) == 0) {
        found.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      pos = end + 1;
    }
  }
  return found;
}

TEST_F(AgentCli, InterruptedBenchStopsItsProgramAndRemovesItsFolder) {
  fs::create_directory(dir_ / "bin");
  fs::create_directory(dir_ / "tmp");
  fs::create_symlink(std::string(CORVELLA_STANDINS) + "/bench-python", dir_ / "bin" / "bench-python-hang");
  const std::string home_prefix = "HOME=" + (dir_ / "tmp").string() + "/corvella-bench-";

  // Should the agent leave the program behind, it goes when the test ends, passed or not.
  struct Sweep {
    std::string prefix;
    ~Sweep() {
      for (pid_t pid : processes_with(prefix)) ::kill(pid, SIGKILL);
    }
  } sweep{home_prefix};

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    common::Command cmd;
    cmd.argv = {CORVELLA_AGENT_BIN, "bench"};
    // No systemd-run on this search path: the benchmark runs on the host.
    cmd.env = std::vector<std::string>{"PATH=" + (dir_ / "bin").string(), "HOME=" + dir_.string(),
                                       "TMPDIR=" + (dir_ / "tmp").string(),
                                       "CORVELLA_PYTHON=" + (dir_ / "bin" / "bench-python-hang").string()};
    auto agent = common::Process::start(cmd);
    ASSERT_TRUE(agent) << agent.error().text;

    // Wait for the benchmark's program to run (it never ends by itself).
    std::vector<pid_t> running;
    for (int i = 0; i < 3000 && running.empty(); ++i) {
      running = processes_with(home_prefix);
      if (running.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(running.empty()) << "the benchmark's program never started";

    ::kill(agent->pid(), sig);
    int status = agent->wait();
    // What the agent wrote is in the pipes now; a program it left behind may still hold them open.
    std::string out, err;
    char buf[4096];
    for (int fd : {agent->stdout_fd(), agent->stderr_fd()}) {
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) (fd == agent->stdout_fd() ? out : err).append(buf, n);
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the agent was ended by the signal itself";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "corvella-agent: the benchmark did not finish: context canceled\n");
    EXPECT_TRUE(processes_with(home_prefix).empty()) << "the benchmark's program is still running";
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "the benchmark's folder is left behind";
  }
}

}  // namespace
}  // namespace corvella_agent::cli
