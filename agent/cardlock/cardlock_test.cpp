#include "agent/cardlock/cardlock.h"

#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/common/files.h"
#include "agent/common/process.h"
#include "testing/double/double.h"

namespace corvella_agent::cardlock {
namespace {

namespace fs = std::filesystem;
using corvella_testing::HttpResponse;
using corvella_testing::ServiceDouble;
using namespace std::chrono_literals;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A process that stays alive until the test ends: the owner's program holding a card.
class Holder {
 public:
  Holder() {
    common::Command c;
    c.argv = {"sleep", "300"};
    c.capture_stdout = c.capture_stderr = false;
    proc_ = std::move(common::Process::start(c).value());
  }
  pid_t pid() const { return proc_.pid(); }
  void end() { proc_.stop(0ms); }

 private:
  common::Process proc_;
};

class CardLockTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/cardlock-XXXXXX";
    dir = ::mkdtemp(tmpl);
    guard.Dir = dir + "/locks";
    guard.Poll = 10ms;
    guard.Settle = 30ms;
  }
  void TearDown() override { fs::remove_all(dir); }

  void write_lock(int card, const std::string& content) {
    fs::create_directories(guard.Dir);
    std::ofstream(guard.file(card)) << content;
  }
  std::string lock_record(pid_t pid) { return "{\"agent\":\"owner-trainer\",\"pid\":" + std::to_string(pid) + "}"; }

  // A queue answering GET /jobs with `body` (status 200) and a token file for it.
  void queue(const std::string& body, int status = 200) {
    service.route("GET", "/jobs", [body, status](const corvella_testing::HttpRequest& r) {
      if (r.header("authorization") != "Bearer s3cret") return HttpResponse::json(401, "{}");
      return HttpResponse::json(status, body);
    });
    guard.YieldURL = service.base_url();
    guard.YieldTokenFile = dir + "/token";
    std::ofstream(guard.YieldTokenFile) << "  s3cret\n";
  }

  std::string dir;
  Guard guard;
  ServiceDouble service;
  common::ContextPtr ctx = common::Context::background();
};

TEST_F(CardLockTest, FreeCardIsTakenAndGivenBack) {
  auto release = guard.Acquire(ctx, 0ms);
  ASSERT_TRUE(release.has_value()) << release.error().text;
  auto text = common::read_file(guard.file(0));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"agent\":\"corvella-device\",\"pid\":" + std::to_string(::getpid()) + "}");
  struct stat st{};
  ::stat(guard.file(0).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::stat(guard.Dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(guard.Free(ctx));  // our own hold is not the owner's
  (*release)();
  EXPECT_FALSE(fs::exists(guard.file(0)));
}

TEST_F(CardLockTest, LockTable) {
  Holder owner;
  Holder ended;
  ended.end();
  struct Case {
    std::string name;
    std::function<void(CardLockTest&)> setup;
    bool taken;
    bool free;
  } cases[] = {
      {"free", [](CardLockTest&) {}, true, true},
      {"held by the owner's live program", [&](CardLockTest& t) { t.write_lock(0, t.lock_record(owner.pid())); }, false,
       false},
      {"held by a process that has ended", [&](CardLockTest& t) { t.write_lock(0, t.lock_record(ended.pid())); }, true,
       true},
      {"unreadable and young", [](CardLockTest& t) { t.write_lock(0, "{\"agent\":"); }, false, false},
      {"unreadable and 5 s old", [](CardLockTest& t) {
         t.write_lock(0, "garbage");
         t.guard.Now = [] { return std::chrono::system_clock::now() + 5s; };
       },
       true, true},
      {"queue wants the card within a minute", [](CardLockTest& t) {
         double soon = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 30;
         t.queue("{\"jobs\":[{\"state\":\"queued\",\"gpus\":1,\"not_before\":" + std::to_string(soon) + "}]}");
       },
       false, false},
      {"queue job two minutes ahead", [](CardLockTest& t) {
         double later = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 120;
         t.queue("{\"jobs\":[{\"state\":\"queued\",\"gpus\":1,\"not_before\":" + std::to_string(later) + "}]}");
       },
       true, true},
      {"queue job without cards", [](CardLockTest& t) { t.queue("{\"jobs\":[{\"state\":\"queued\",\"gpus\":0}]}"); },
       true, true},
      {"queue job already running", [](CardLockTest& t) { t.queue("{\"jobs\":[{\"state\":\"running\",\"gpus\":2}]}"); },
       true, true},
      {"queue with nothing queued", [](CardLockTest& t) { t.queue("{\"jobs\":[]}"); }, true, true},
      {"queue answers 500", [](CardLockTest& t) { t.queue("{}", 500); }, false, false},
      {"queue answers nonsense", [](CardLockTest& t) { t.queue("<html>"); }, false, false},
      {"queue unreachable", [](CardLockTest& t) {
         t.queue("{\"jobs\":[]}");
         t.guard.YieldURL = "http://127.0.0.1:1";
       },
       false, false},
      {"token file missing", [](CardLockTest& t) {
         t.queue("{\"jobs\":[]}");
         fs::remove(t.guard.YieldTokenFile);
       },
       false, false},
      {"queue without a token file set", [](CardLockTest& t) {
         t.queue("{\"jobs\":[]}");
         t.guard.YieldTokenFile.clear();
       },
       false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(guard.Dir);
    guard.YieldURL.clear();
    guard.YieldTokenFile.clear();
    guard.Now = nullptr;
    c.setup(*this);
    auto release = guard.Acquire(ctx, 50ms);
    EXPECT_EQ(release.has_value(), c.taken);
    if (release) {
      EXPECT_TRUE(fs::exists(guard.file(0)));
      (*release)();
      EXPECT_FALSE(fs::exists(guard.file(0)));
    } else {
      EXPECT_EQ(release.error().text, "the accelerator is in use by the machine's owner");
    }
    EXPECT_EQ(guard.Free(ctx), c.free);
  }
}

TEST_F(CardLockTest, UsersInsideTheAgentShareOneHold) {
  auto first = guard.Acquire(ctx, 0ms);
  ASSERT_TRUE(first.has_value());
  queue("{}", 500);  // a second user does not ask the queue
  auto second = guard.Acquire(ctx, 0ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(service.requests_to("/jobs").empty());
  (*first)();
  (*first)();  // gives back once
  EXPECT_TRUE(fs::exists(guard.file(0)));
  (*second)();
  EXPECT_FALSE(fs::exists(guard.file(0)));
}

TEST_F(CardLockTest, PartialTakeIsUndone) {
  Holder owner;
  guard.Cards = {0, 1};
  write_lock(1, lock_record(owner.pid()));
  auto got = guard.Acquire(ctx, 0ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(fs::exists(guard.file(0)));
  EXPECT_TRUE(fs::exists(guard.file(1)));  // the owner's file is left alone
}

TEST_F(CardLockTest, WaitsUntilTheOwnerLetsGo) {
  Holder owner;
  write_lock(0, lock_record(owner.pid()));
  int attempts = 0;
  guard.Alive = [&](int64_t pid) {
    if (++attempts == 3) return false;  // the owner's program ends between two attempts
    return processAlive(pid);
  };
  auto got = guard.Acquire(ctx, 10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(attempts, 3);
  (*got)();
}

TEST_F(CardLockTest, ContextEndsTheWait) {
  Holder owner;
  write_lock(0, lock_record(owner.pid()));
  auto cancelled = common::Context::with_cancel(ctx);
  cancelled->cancel();
  auto got = guard.Acquire(cancelled, 10s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "context canceled");
}

// The lock folder is shared with the owner's programs: a pipe at a card's place must neither block
// the agent nor count as free. (Should the read block after all, a helper writes a dead holder's
// record into the pipe after a while so that the test ends, and fails.)
TEST_F(CardLockTest, PipeAtTheCardsPlaceCountsAsHeld) {
  fs::create_directories(guard.Dir);
  ASSERT_EQ(::mkfifo(guard.file(0).c_str(), 0644), 0);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread unblock([&] {
    std::unique_lock lock(m);
    if (cv.wait_for(lock, 30s, [&] { return done; })) return;
    int fd = ::open(guard.file(0).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return;
    std::string dead = "{\"agent\":\"owner-trainer\",\"pid\":0}";
    (void)!::write(fd, dead.data(), dead.size());
    ::close(fd);
  });
  auto got = guard.Acquire(ctx, 0ms);
  bool free = guard.Free(ctx);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  unblock.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "the accelerator is in use by the machine's owner");
  EXPECT_FALSE(free);
  EXPECT_TRUE(fs::exists(guard.file(0)));  // not ours to remove
}

// The waits are spans of time: a system clock that steps back (here by an hour at every reading)
// neither keeps Acquire trying nor keeps Free waiting past their spans.
TEST_F(CardLockTest, ClockStepsDoNotStretchTheWaits) {
  Holder owner;
  write_lock(0, lock_record(owner.pid()));
  auto base = std::chrono::system_clock::now();
  int readings = 0, asked = 0;
  guard.Now = [&] { return base - std::chrono::hours(++readings); };
  // After many attempts the owner's program "ends": a wait that never ends would then take the card.
  guard.Alive = [&](int64_t pid) { return ++asked < 500 && processAlive(pid); };
  auto got = guard.Acquire(ctx, 50ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "the accelerator is in use by the machine's owner");
  EXPECT_FALSE(guard.Free(ctx));
  EXPECT_LT(asked, 500);
}

TEST_F(CardLockTest, SharingOff) {
  Guard off;
  auto got = off.Acquire(ctx, 0ms);
  ASSERT_TRUE(got.has_value());
  (*got)();
  EXPECT_TRUE(off.Free(ctx));
}

TEST(FromEnv, Table) {
  struct Case {
    const char* locks;
    const char* cards;
    const char* url;
    std::vector<int64_t> want;
    std::string error;
  } cases[] = {
      {nullptr, "0", nullptr, {}, ""},
      {"", "0", nullptr, {}, ""},
      {"/run/locks", nullptr, nullptr, {0}, ""},
      {"/run/locks", " 0, 2", nullptr, {0, 2}, ""},
      {"/run/locks", "1,1,0,1", nullptr, {1, 0}, ""},  // a card named twice is taken once
      {"/run/locks", "0,,1", nullptr, {}, "CORVELLA_CARDS must be card numbers separated by commas, not \"0,,1\""},
      {"/run/locks", "-1", nullptr, {}, "CORVELLA_CARDS must be card numbers separated by commas, not \"-1\""},
      {"/run/locks", "a", nullptr, {}, "CORVELLA_CARDS must be card numbers separated by commas, not \"a\""},
      {"/run/locks", "0,", nullptr, {}, "CORVELLA_CARDS must be card numbers separated by commas, not \"0,\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.locks ? c.locks : "(unset)") + " / " + (c.cards ? c.cards : "(unset)"));
    ScopedEnv locks("CORVELLA_CARD_LOCKS", c.locks);
    ScopedEnv cards("CORVELLA_CARDS", c.cards);
    auto got = FromEnv();
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    if (c.want.empty()) {
      EXPECT_EQ(*got, nullptr);
      continue;
    }
    ASSERT_NE(*got, nullptr);
    EXPECT_EQ((*got)->Dir, c.locks);
    EXPECT_EQ((*got)->Name, "corvella-device");
    EXPECT_EQ((*got)->Cards, c.want);
  }
  ScopedEnv locks("CORVELLA_CARD_LOCKS", "/run/locks");
  ScopedEnv url("CORVELLA_YIELD_URL", "http://queue.local:8000//");
  ScopedEnv token("CORVELLA_YIELD_TOKEN_FILE", "/etc/queue-token");
  auto g = FromEnv();
  ASSERT_TRUE(g.has_value() && *g);
  EXPECT_EQ((*g)->YieldURL, "http://queue.local:8000");
  EXPECT_EQ((*g)->YieldTokenFile, "/etc/queue-token");
}

TEST(ProcessAlive, Table) {
  EXPECT_TRUE(processAlive(::getpid()));
  EXPECT_TRUE(processAlive(1));  // exists even when it is another user's
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-5));
  EXPECT_FALSE(processAlive(int64_t(1) << 40));
}

}  // namespace
}  // namespace corvella_agent::cardlock
