#include <gtest/gtest.h>
#include <fcntl.h>
#include <set>
#include <sstream>

#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "agent/common/context.h"
#include "agent/common/error.h"
#include "agent/common/files.h"
#include "agent/common/log.h"
#include "agent/common/process.h"
#include "agent/common/text.h"

namespace fs = std::filesystem;
using namespace corvella_agent::common;
using namespace std::chrono_literals;

TEST(Text, QuoteMatchesGoEscapes) {
  struct Case { std::string in, want; } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},  // a character cut short
      // Valid but invisible or misleading: shown as escapes, as Go's %q does.
      {"no\xc2\xa0" "break", "\"no\\u00a0break\""},
      {"rig\xe2\x80\xaetxt.exe", "\"rig\\u202etxt.exe\""},  // right-to-left override
      {"zero\xe2\x80\x8bwidth", "\"zero\\u200bwidth\""},
      {"soft\xc2\xadhyphen\xef\xbb\xbf", "\"soft\\u00adhyphen\\ufeff\""},
      {"\xee\x80\x80", "\"\\ue000\""},                       // private use
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},               // language tag
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},          // variation selector: a mark, shown
      {"\xe2\x82\xac \xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xe2\x82\xac \xe6\x97\xa5\xf0\x9f\x98\x80\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(Text, DurationMatchesGo) {
  struct Case { std::chrono::nanoseconds d; const char* want; } cases[] = {
      {0ns, "0s"},          {250ns, "250ns"},          {1500ns, "1.5\u00b5s"},
      {300ms, "300ms"},     {1500ms, "1.5s"},          {90s, "1m30s"},
      {3600s, "1h0m0s"},    {5400s + 250ms, "1h30m0.25s"}, {-2s, "-2s"},
  };
  for (auto& c : cases) EXPECT_EQ(duration_text(c.d), c.want);
}

TEST(Error, WrappedSentenceIsRecognised) {
  auto e = Error::wrap("manifest has expired", "at 12:00");
  EXPECT_EQ(e.text, "manifest has expired: at 12:00");
  EXPECT_TRUE(e.is("manifest has expired"));
  EXPECT_FALSE(e.is("manifest has"));
  EXPECT_FALSE(Error("manifest has expired soon").is("manifest has expired"));
}

TEST(Log, TokenNeverReachesALine) {
  std::vector<std::string> lines;
  set_log_sink([&](const std::string& l) { lines.push_back(l); });
  set_log_secret("dev_secret123");
  log("opening wss://x/device/websocket?token=dev_secret123 failed");
  set_log_secret("");
  set_log_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("corvella-agent: "));
  EXPECT_NE(lines[0].find("token=[token] failed"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("dev_secret123"), std::string::npos);
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("corvella-files-" + std::to_string(::getpid()));
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(Files, AtomicWriteMakesPrivateFileInPrivateFolder) {
  auto sub = (dir / "a" / "b").string();
  ASSERT_TRUE(make_dirs(sub));
  ASSERT_TRUE(write_file_atomic(sub + "/state.json", "{}"));
  struct stat st{};
  ASSERT_EQ(::stat((sub + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*read_file(sub + "/state.json"), "{}");
  EXPECT_FALSE(exists(sub + "/state.json.tmp"));
}

TEST_F(Files, PlantedSymlinkAtTmpIsNotFollowed) {
  ASSERT_TRUE(make_dirs(dir.string()));
  auto victim = (dir / "victim").string();
  ASSERT_TRUE(write_file_atomic(victim, "untouched"));
  fs::create_symlink(victim, dir / "agent.json.tmp");
  ASSERT_TRUE(write_file_atomic((dir / "agent.json").string(), "new"));
  EXPECT_EQ(*read_file(victim), "untouched");
  EXPECT_EQ(*read_file((dir / "agent.json").string()), "new");
}

TEST(ContextTest, CancelReachesChildrenAndWakesWaiters) {
  auto root = Context::background();
  auto child = Context::with_cancel(root);
  bool called = false;
  child->on_cancel([&] { called = true; });
  std::thread t([&] { std::this_thread::sleep_for(20ms); root->cancel(); });
  EXPECT_TRUE(child->wait_for(10s));
  t.join();
  EXPECT_TRUE(called);
  EXPECT_EQ(child->reason(), "context canceled");
}

TEST(ContextTest, DeadlineStopsWithItsOwnReason) {
  auto ctx = Context::with_timeout(Context::background(), 30ms);
  EXPECT_FALSE(ctx->done());
  EXPECT_TRUE(ctx->wait_for(10s));
  EXPECT_TRUE(ctx->deadline_exceeded());
  EXPECT_EQ(ctx->reason(), "context deadline exceeded");
  // A child of an expired parent is done at birth.
  EXPECT_TRUE(Context::with_cancel(ctx)->done());
}

TEST(ProcessTest, RunCapturesOutputAndStatus) {
  Command cmd{.argv = {"sh", "-c", "read x; echo out:$x; echo err >&2; exit 3"}, .input = "hi\n"};
  auto r = run(cmd, Context::background());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out:hi\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(ProcessTest, LimitAndCancelKillTheWholeGroup) {
  // The child leaves a grandchild holding the output pipe open: both must go.
  Command cmd{.argv = {"sh", "-c", "sleep 30 & sleep 30"}};
  auto r = run(cmd, Context::background(), 100ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);

  auto ctx = Context::background();
  std::thread t([&] { std::this_thread::sleep_for(50ms); ctx->cancel(); });
  auto c = run(cmd, ctx);
  t.join();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->cancelled);
}

TEST(ProcessTest, TheProgramGetsOnlyTheStreamsItIsGiven) {
  // Every descriptor above the three streams that the program holds must be one this process
  // handed down on purpose (open here and not close-on-exec); nothing opened for the start.
  std::set<std::string> ours;
  for (int fd = 3; fd <= 12; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ours.insert(std::to_string(fd));
  }
  Command cmd{.argv = {"sh", "-c", "for n in 3 4 5 6 7 8 9 10 11 12; do [ -e /proc/$$/fd/$n ] && echo $n; done; true"}};
  auto r = run(cmd, Context::background());
  ASSERT_TRUE(r) << r.error().text;
  std::istringstream lines(r->out);
  for (std::string n; std::getline(lines, n);) EXPECT_TRUE(ours.count(n)) << "descriptor " << n << " leaked";
}

TEST(ProcessTest, MissingProgramIsAnError) {
  auto r = run(Command{.argv = {"corvella-no-such-program"}}, Context::background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("corvella-no-such-program: "));
}

TEST(ProcessTest, SpawnRunsTheProgramInItsFolderOrSaysWhyNot) {
  // The program runs after the child's own setup, in the folder and with the environment given.
  auto pid = spawn("/bin/sh", {"sh", "-c", "test \"$PWD\" = / && test \"$X\" = 1 && exit 7"},
                   std::vector<std::string>{"X=1"}, "/", [] { ::setpgid(0, 0); });
  ASSERT_TRUE(pid);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);

  // A child that cannot get to the program is reaped and says why.
  struct Case {
    const char* prog;
    const char* dir;
    int err;
  };
  for (const Case& c : {Case{"/bin/sh", "/corvella-no-such-folder", ENOENT},
                        Case{"/etc/passwd", "", EACCES}}) {
    auto r = spawn(c.prog, {c.prog}, std::nullopt, c.dir, {});
    ASSERT_FALSE(r) << c.prog;
    EXPECT_EQ(r.error().step, SpawnFailure::Exec) << c.prog;
    EXPECT_EQ(r.error().err, c.err) << c.prog;
  }
}
