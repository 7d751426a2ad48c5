#include "agent/inspect/report.h"
#include "agent/inspect/isolation.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <regex>

namespace corvella_agent::inspect {
namespace {

using nlohmann::ordered_json;

// Puts the stand-in folder first on PATH and picks the nvidia-smi fixture for one test.
class Standins {
 public:
  explicit Standins(const char* fixture, bool with_standins = true) {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::string path = with_standins ? std::string(CORVELLA_STANDINS) + ":" + old_path_ : "/nonexistent";
    ::setenv("PATH", path.c_str(), 1);
    ::setenv("NVIDIA_STANDIN_FIXTURE", fixture, 1);
  }
  ~Standins() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("NVIDIA_STANDIN_FIXTURE");
  }

 private:
  std::string old_path_;
};

common::ContextPtr bg() { return common::Context::background(); }

std::vector<std::string> keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Report, KeysInOrderAndShapesOfThisMachine) {
  Standins standins("good");
  Isolation isolation;
  isolation.tiers = [] { return std::vector<std::string>{"sandbox", "container"}; };
  isolation.container_runtime = [](const common::ContextPtr&) { return std::string("  podman 4.3.1 \n"); };
  isolation.kvm = [] { return true; };
  auto j = collect(bg(), isolation).to_json();

  EXPECT_EQ(keys(j), (std::vector<std::string>{
                         "os", "arch", "os_version", "hostname", "machine_id", "system_serial", "cpu",
                         "memory_mb", "disk_free_mb", "disk_total_mb", "network_mbps", "power_w",
                         "gpus", "agent_version", "isolation", "container_runtime", "kvm", "access"}))
      << "no models: no \"models\" key";
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["arch"], "amd64");
  EXPECT_EQ(j["agent_version"], "0.7.0");
  EXPECT_EQ(j["isolation"], ordered_json({"sandbox", "container"}));
  EXPECT_EQ(j["container_runtime"], "podman 4.3.1");
  EXPECT_EQ(j["kvm"], true);
  EXPECT_EQ(j["access"], ordered_json::array());

  // What this machine has: shapes, not values.
  for (const char* k : {"os_version", "hostname", "system_serial"})
    EXPECT_TRUE(j[k].is_null() || (j[k].is_string() && !j[k].get<std::string>().empty() &&
                                   j[k].get<std::string>().size() <= 120))
        << k;
  EXPECT_TRUE(j["machine_id"].is_null() ||
              std::regex_match(j["machine_id"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(keys(j["cpu"]), (std::vector<std::string>{"model", "cores"}));
  EXPECT_TRUE(j["cpu"]["cores"].is_number_integer());
  EXPECT_GE(j["cpu"]["cores"].get<int64_t>(), 1);
  EXPECT_TRUE(j["memory_mb"].is_number_integer()) << "this machine has /proc/meminfo";
  EXPECT_GT(j["memory_mb"].get<int64_t>(), 0);
  EXPECT_TRUE(j["disk_total_mb"].is_number_integer());
  EXPECT_TRUE(j["disk_free_mb"].is_number_integer());
  EXPECT_LE(j["disk_free_mb"].get<int64_t>(), j["disk_total_mb"].get<int64_t>());
  EXPECT_TRUE(j["network_mbps"].is_null() ||
              (j["network_mbps"].is_number_integer() && j["network_mbps"].get<int64_t>() >= 1));

  // The two accelerators of the fixture, the second with a serial nvidia-smi does not know.
  ASSERT_EQ(j["gpus"].size(), 2u);
  EXPECT_EQ(j["gpus"][0].dump(),
            R"({"name":"NVIDIA GeForce RTX 4090","memory_mb":24564,"driver":"550.54.14",)"
            R"("uuid":"GPU-8f1c2b3a-0000-1111-2222-333344445555","serial":"1234567890123",)"
            R"("temperature_c":41,"power_w":120.25,"power_limit_w":450})");
  EXPECT_TRUE(j["gpus"][1]["serial"].is_null());
  EXPECT_EQ(j["power_w"], 150.8) << "120.25 + 30.5 = 150.75, the half rounded up";
}

TEST(Report, AcceleratorQueryAndItsFallback) {
  struct Case {
    const char* fixture;
    bool on_path;
    size_t gpus;
    bool power_null;
  };
  const Case cases[] = {
      {"fallback", true, 1, true},  // the eight-field query fails, the four-field one answers
      {"failing", true, 0, true},
      {"good", false, 0, true},     // no nvidia-smi at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + (c.on_path ? "" : " (not on PATH)"));
    Standins standins(c.fixture, c.on_path);
    auto j = collect(bg()).to_json();
    ASSERT_EQ(j["gpus"].size(), c.gpus);
    EXPECT_EQ(j["power_w"].is_null(), c.power_null);
    EXPECT_EQ(j["isolation"], ordered_json::array()) << "no isolation layer: nothing offered";
    EXPECT_TRUE(j["container_runtime"].is_null());
    EXPECT_EQ(j["kvm"], false);
  }
  Standins fallback("fallback");
  auto gpus = collect(bg()).to_json()["gpus"];
  EXPECT_EQ(gpus[0].dump(),
            R"({"name":"Tesla T4","memory_mb":15360,"driver":"470.82.01",)"
            R"("uuid":"GPU-11112222-3333-4444-5555-666677778888","serial":null,)"
            R"("temperature_c":null,"power_w":null,"power_limit_w":null})");
}

TEST(Report, AHangingToolGivesNothingAfterItsLimit) {
  Standins standins("hang");
  EXPECT_TRUE(nvidia(bg(), std::chrono::milliseconds(200)).empty());
}

TEST(Report, ParseNvidiaRows) {
  const std::string long_name(200, 'N');
  auto gpus = parse_nvidia(
      long_name + ", 8192.9, 535.1, GPU-1\n"                 // four fields
      "short, 1\n"                                          // too few fields: skipped
      " , 1, 2, 3\n"                                        // blank name: skipped
      "B, n/a, N/A, [Not Supported], SER, 40.5, abc, -1\n"  // unknowns and bad numbers
      "C, 1024, d, u, n/A, inf, 75, 100\n"
      "D, 1e30, d, u\n");                                   // a size no whole number holds
  ASSERT_EQ(gpus.size(), 4u);
  EXPECT_EQ(gpus[3].memory_mb, std::nullopt);
  EXPECT_EQ(gpus[0].name, std::string(120, 'N'));
  EXPECT_EQ(gpus[0].memory_mb, 8192);
  EXPECT_EQ(gpus[0].driver, "535.1");
  EXPECT_EQ(gpus[0].uuid, "GPU-1");
  EXPECT_EQ(gpus[0].serial, std::nullopt);
  EXPECT_EQ(gpus[0].power_w, std::nullopt);
  EXPECT_EQ(gpus[1].memory_mb, std::nullopt);
  EXPECT_EQ(gpus[1].driver, std::nullopt);
  EXPECT_EQ(gpus[1].uuid, std::nullopt);
  EXPECT_EQ(gpus[1].serial, "SER");
  EXPECT_EQ(gpus[1].temperature_c, 40.5);
  EXPECT_EQ(gpus[1].power_w, std::nullopt) << "not a number";
  EXPECT_EQ(gpus[1].power_limit_w, std::nullopt) << "negative";
  EXPECT_EQ(gpus[2].serial, std::nullopt);
  EXPECT_EQ(gpus[2].temperature_c, std::nullopt) << "not finite";
  EXPECT_EQ(total({gpus[2].power_w}), 75);
  EXPECT_EQ(total({gpus[1].power_w, gpus[2].power_w}), std::nullopt);
  EXPECT_EQ(total({}), std::nullopt);
  EXPECT_TRUE(parse_nvidia("A, 1, d, \"u\n").empty()) << "not CSV: no rows";
}

TEST(Report, CleanSerial) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"0000000", std::nullopt},
      {"00-00.00 0", std::nullopt},
      {"To Be Filled By O.E.M.", std::nullopt},
      {"DEFAULT STRING", std::nullopt},
      {"System Serial Number", std::nullopt},
      {"Not Specified", std::nullopt},
      {"not applicable", std::nullopt},
      {"None", std::nullopt},
      {"N/A", std::nullopt},
      {"OEM", std::nullopt},
      {"Unknown", std::nullopt},
      {"PF2ABC12 ", "PF2ABC12"},
      {"  VMware-56 4d 0f", "VMware-56 4d 0f"},
      {"0-ABC-0", "0-ABC-0"},
      {std::string(130, 'S'), std::string(120, 'S')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_serial(c.in), c.want);
  }
}

TEST(Report, DefaultRouteAndLinkSpeed) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* what;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"lowest metric wins", "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                             "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth0"},
      {"equal metrics: the first", "a0\t00000000\t01\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"
                                   "b0\t00000000\t01\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
       "a0"},
      {"a route that is not up is ignored", "down0\t00000000\t01\t0002\t0\t0\t1\t00000000\t0\t0\t0\n"
                                            "up0\t00000000\t01\t0001\t0\t0\t900\t00000000\t0\t0\t0\n",
       "up0"},
      {"not a default route", "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
      {"too few fields", "eth0\t00000000\t01\t0003\t0\t0\t0\n", ""},
      {"metric not a number", "eth0\t00000000\t01\t0003\t0\t0\tx\t00000000\t0\t0\t0\n", ""},
      {"header only", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(default_interface(header + c.body), c.want);
  }
  EXPECT_EQ(default_interface(""), "");

  EXPECT_EQ(link_speed("1000\n"), 1000);
  EXPECT_EQ(link_speed(" 25000 "), 25000);
  EXPECT_EQ(link_speed("-1\n"), std::nullopt);
  EXPECT_EQ(link_speed("0"), std::nullopt);
  EXPECT_EQ(link_speed("fast"), std::nullopt);
  EXPECT_EQ(link_speed(""), std::nullopt);
}

TEST(Report, MachineFiles) {
  EXPECT_EQ(pretty_name("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(pretty_name("PRETTY_NAME=Plain\n"), "Plain");
  EXPECT_EQ(pretty_name("PRETTY_NAME=\"\"\n"), std::nullopt);
  EXPECT_EQ(pretty_name("NAME=x\n"), std::nullopt);
  EXPECT_EQ(cpu_model("processor\t: 0\nmodel name\t: AMD EPYC 7B13 64-Core Processor\nflags\t: x\n"),
            "AMD EPYC 7B13 64-Core Processor");
  EXPECT_EQ(cpu_model("model name without colon\n"), std::nullopt);
  EXPECT_EQ(cpu_model("processor\t: 0\n"), std::nullopt);
  EXPECT_EQ(mem_total_mb("MemTotal:       16318412 kB\nMemFree: 1 kB\n"), 15935);
  EXPECT_EQ(mem_total_mb("MemTotal:  lots kB\n"), std::nullopt);
  EXPECT_EQ(mem_total_mb("MemFree: 1 kB\n"), std::nullopt);
}

TEST(Report, ModelsAndNumbersInTheJson) {
  Report r;
  r.access = {"terminal"};
  r.models = {{"llama3:8b", 8192}, {"mine", std::nullopt}};
  r.power_w = 300;
  auto j = r.to_json();
  EXPECT_EQ(j["models"].dump(),
            R"([{"name":"llama3:8b","context_tokens":8192},{"name":"mine","context_tokens":null}])");
  EXPECT_EQ(j["power_w"].dump(), "300");
  EXPECT_EQ(j["access"], ordered_json({"terminal"}));
  EXPECT_EQ(keys(j).back(), "models");
  EXPECT_EQ(str("  x  "), "x");
  EXPECT_EQ(str("\t\n"), std::nullopt);
  // Cut to 120 bytes at a character boundary; bytes that are not UTF-8 count as the U+FFFD they
  // become.
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {std::string(119, 'a') + "\xC3\xA9", std::string(119, 'a')},
           {std::string(118, 'a') + "\xE2\x82\xAC" + "b", std::string(118, 'a')},
           {std::string(117, 'a') + "\xE2\x82\xAC" + "b", std::string(117, 'a') + "\xE2\x82\xAC"},
           {"\xFF" + std::string(130, 'a'), "\xEF\xBF\xBD" + std::string(117, 'a')},
           {std::string(118, 'a') + "\xFF", std::string(118, 'a')},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(*str(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvella_agent::inspect

namespace corvella_agent::inspect {
namespace {

TEST(Report, IsolationLayerOfThisMachine) {
  auto j = collect(common::Context::background(), isolation_layer()).to_json();
  ASSERT_TRUE(j["isolation"].is_array());
  for (const auto& tier : j["isolation"]) EXPECT_TRUE(tier == "sandbox" || tier == "container") << tier;
  if (!j["isolation"].empty()) EXPECT_EQ(j["isolation"][0], "sandbox");
  EXPECT_TRUE(j["container_runtime"].is_null() ||
              j["container_runtime"].get<std::string>().starts_with("podman"));
  EXPECT_TRUE(j["kvm"].is_boolean());
}

}  // namespace
}  // namespace corvella_agent::inspect

namespace corvella_agent::inspect {
namespace {

TEST(Report, AsTheLinkSendsIt) {
  Isolation none;
  Isolation boxed;
  boxed.tiers = [] { return std::vector<std::string>{"sandbox", "container"}; };
  struct Case {
    const char* what;
    const Isolation& isolation;
    bool open;
    nlohmann::ordered_json tiers;
  };
  const Case cases[] = {
      {"no box, open sessions: sandbox", none, true, {"sandbox"}},
      {"no box, closed: nothing", none, false, nlohmann::ordered_json::array()},
      {"a box keeps its tiers", boxed, true, {"sandbox", "container"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto j = link_report(common::Context::background(), c.isolation, {"terminal", "notebook"},
                         {{"owner-model", 4096}, {"hosted", std::nullopt}}, c.open)
                 .to_json();
    EXPECT_EQ(j["isolation"], c.tiers);
    EXPECT_EQ(j["access"], nlohmann::ordered_json({"terminal", "notebook"}));
    EXPECT_EQ(j["models"].size(), 2u);
    EXPECT_EQ(j["models"][0]["name"], "owner-model");
  }
  auto bare = link_report(common::Context::background(), none, {}, {}, false).to_json();
  EXPECT_FALSE(bare.contains("models"));
  EXPECT_EQ(bare["access"], nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace corvella_agent::inspect
