#include "desktop/src/agent/subcommands.h"

#include <gtest/gtest.h>
#include <thread>

#include "desktop/src/agent/test_support.h"

namespace corvella_desktop::agent {
namespace {

using testing::Scratch;
namespace fs = std::filesystem;

TEST(LastNonBlankLine, Lines) {
  struct Case {
    const char* text;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"\n\n \t\n", std::nullopt},
      {"one\ntwo", "two"},
      {"one\n  two  \r\n\n\n", "  two  "},
      {"corvella-agent: bad code\n\n\n", "corvella-agent: bad code"},
      {"first\n\xc2\xa0\xe2\x80\x83\n", "first"},  // no-break space and em space are blank
      {"a\rb\n", "a\rb"},
      {"x\r\n", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_non_blank_line(c.text), c.line) << c.text;
}

class SubcommandTest : public ::testing::Test {
 protected:
  std::shared_ptr<Agent> agent_with(const std::string& body) { return s.agent(s.script("corvella-agent", body)); }
  Scratch s;
};

TEST_F(SubcommandTest, EnrollPassesItsFlagsAndTheCodeOutOfSight) {
  auto agent = agent_with(
      "echo \"$@\" > \"$(dirname \"$0\")/args\"\n"
      "echo \"$CORVELLA_ENROLL_CODE\" > \"$(dirname \"$0\")/code\"\n"
      "echo noise >&2\nexit 0");
  ASSERT_TRUE(enroll_agent(*agent, "https://service.example", "CV-1234-5678-9ABC", "my-box"));
  EXPECT_EQ(s.read(s.root / "bin" / "args"), "enroll --server https://service.example --name my-box\n");
  EXPECT_EQ(s.read(s.root / "bin" / "code"), "CV-1234-5678-9ABC\n");
}

TEST_F(SubcommandTest, EnrollFailureTexts) {
  struct Case {
    const char* body;
    const char* text;
  };
  const Case cases[] = {
      {"echo 'corvella-agent: 2026/12/17 10:00:00 the code CV-9 was refused' >&2\nprintf '\\n\\n' >&2\nexit 1",
       "corvella-agent: 2026/12/17 10:00:00 the code [code] was refused"},
      {"echo 'early line' >&2\necho '  CV-9 and CV-9 again  ' >&2\nexit 1", "  [code] and [code] again  "},
      {"kill -9 $$", "the agent refused"},
      {"exit 2", "the agent refused"},
  };
  for (const auto& c : cases) {
    auto result = enroll_agent(*agent_with(c.body), "https://s", "CV-9", "n");
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error(), c.text);
  }
}

TEST_F(SubcommandTest, ForgetStopsTheAgentFirstThenReportsStandardError) {
  s.enroll();
  // As connect, the stand-in waits to be stopped; as forget it says what the case asks.
  auto agent = agent_with(
      "case \"$1\" in\n"
      "connect) touch \"$(dirname \"$0\")/ready\"; trap 'exit 0' TERM; while :; do sleep 0.05; done;;\n"
      "forget) if [ -e \"$(dirname \"$0\")/fail\" ]; then printf '  corvella-agent: could not remove the identity: busy\\n\\n' >&2; exit 1; fi\n"
      "        echo \"this machine's identity is removed\"; exit 0;;\n"
      "esac");
  ASSERT_FALSE(ensure_agent_running(*agent).trouble);
  ASSERT_TRUE(Scratch::wait_for_file(s.root / "bin" / "ready"));
  ASSERT_TRUE(forget_agent(*agent));
  EXPECT_FALSE(agent->child);
  ASSERT_TRUE(forget_agent(*agent));

  std::ofstream(s.root / "bin" / "fail") << "";
  EXPECT_EQ(forget_agent(*agent).error(), "corvella-agent: could not remove the identity: busy");
  EXPECT_EQ(forget_agent(*agent_with("exit 1")).error(), "");
}

// A check that comes while `forget` runs (the status loop, the page's poll) must not start the
// agent again: it would keep the identity that is being removed.
TEST_F(SubcommandTest, NoCheckStartsTheAgentWhileItForgets) {
  s.enroll();
  const fs::path bin = s.root / "bin";
  // As connect it is slow to leave after SIGTERM; as forget it waits for the test's word before it
  // removes agent.json.
  auto agent = agent_with(
      "dir=\"$(dirname \"$0\")\"\n"
      "case \"$1\" in\n"
      "connect) touch \"$dir/ready\"; trap 'sleep 0.2; exit 0' TERM; while :; do sleep 0.05; done;;\n"
      "forget) touch \"$dir/forgetting\"; while [ ! -e \"$dir/go\" ]; do sleep 0.01; done\n"
      "        rm -f \"$(dirname \"$dir\")/config/corvella/agent.json\"; exit 0;;\n"
      "esac");
  ASSERT_FALSE(ensure_agent_running(*agent).trouble);
  ASSERT_TRUE(Scratch::wait_for_file(bin / "ready"));

  std::thread forgetting([&] { EXPECT_TRUE(forget_agent(*agent)); });
  ASSERT_TRUE(Scratch::wait_for_file(bin / "forgetting"));
  AgentCheck during = ensure_agent_running(*agent);  // agent.json is still there
  EXPECT_TRUE(during.enrolled);
  EXPECT_FALSE(during.trouble);
  std::ofstream(bin / "go") << "";
  forgetting.join();

  EXPECT_FALSE(agent->child);
  EXPECT_EQ(agent->starts.size(), 1u);
  EXPECT_FALSE(ensure_agent_running(*agent).enrolled);
  EXPECT_EQ(agent->starts.size(), 1u);
}

TEST_F(SubcommandTest, BenchResults) {
  struct Case {
    const char* body;
    bool ok;
    const char* text;  // the failure text, or the result as it was printed
  };
  const Case cases[] = {
      {"echo '{\"tflops\": 12.5, \"card\": \"A\"}'\necho 'warming up' >&2", true, R"({"tflops": 12.5, "card": "A"})"},
      {"printf ' [1, 2]\\r\\n'", true, "[1, 2]"},
      {"printf '{\"card\": \"A\\377\"}'", true, "{\"card\": \"A\xef\xbf\xbd\"}"},
      // Passed on unchanged: key order, number spelling, escapes.
      {"echo '{\"z\":1.50,\"a\":[1e2,-0],\"m\":\"\\u00e9\"}'", true, R"({"z":1.50,"a":[1e2,-0],"m":"\u00e9"})"},
      {"echo '{}'; echo '{}'", false, "the test printed something that is not its result"},
      {"echo 'result: {}'", false, "the test printed something that is not its result"},
      {"true", false, "the test printed something that is not its result"},
      {"printf 'corvella-agent:corvella-agent:  no Python was found for the benchmark \\n\\n' >&2; exit 1", false,
       "no Python was found for the benchmark"},
      {"echo 'corvella-agent: 2026/12/17 10:00:00 PyTorch is not installed for this Python' >&2; exit 1", false,
       "2026/12/17 10:00:00 PyTorch is not installed for this Python"},
      {"echo '{}'; exit 1", false, "the test did not run"},
      {"kill -9 $$", false, "the test did not run"},
  };
  for (const auto& c : cases) {
    auto result = run_benchmark_task(agent_with(c.body));
    ASSERT_EQ(result.has_value(), c.ok) << c.body;
    if (c.ok)
      EXPECT_EQ(result->text, c.text);
    else
      EXPECT_EQ(result.error(), c.text) << c.body;
  }
  auto args = run_benchmark_task(agent_with("echo \"\\\"$*\\\"\""));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->text, "\"bench\"");
}

TEST_F(SubcommandTest, AMissingProgram) {
  auto agent = s.agent(s.root / "bin" / "nowhere");
  EXPECT_EQ(enroll_agent(*agent, "https://s", "CV-9", "n").error(),
            "the agent could not be started: No such file or directory");
  EXPECT_EQ(run_benchmark_task(agent).error(), "the agent could not be started: No such file or directory");
  EXPECT_EQ(forget_agent(*agent).error(), "No such file or directory");
}

}  // namespace
}  // namespace corvella_desktop::agent
