// The job runner's pieces against the service double: downloads, result posting, checkpoints,
// outputs and the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/common/files.h"
#include "agent/jobrun/internal.h"
#include "agent/jobrun/jobrun.h"
#include "testing/double/device_jobs.h"

namespace fs = std::filesystem;
using namespace corvella_agent;
using namespace corvella_agent::jobrun::internal;
using namespace std::chrono_literals;
using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::JobHost;
using corvella_testing::ServiceDouble;

namespace {

const std::string kToken = "devtok-0f3b9c2e7a51";

std::string sha256_hex(std::string_view bytes) {
  Sha256 s;
  s.update(bytes);
  return s.hex_digest();
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void write(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class JobParts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("corvella-jobrun-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    runner.Server = d.base_url() + "/";
    runner.DeviceID = "dev-1";
    runner.Token = kToken;
    runner.Times.retry_step = 1ms;
    runner.Times.settle = 0ms;
    runner.Logf = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(mu);
    return logs;
  }

  ServiceDouble d;
  JobHost host{d, kToken};
  jobrun::Runner runner;
  fs::path dir;
  common::ContextPtr ctx = common::Context::background();
  std::mutex mu;
  std::vector<std::string> logs;
};

TEST(JobText, JobUrlIgnoresTrailingSlashesAndEscapesTheId) {
  jobrun::Runner r;
  struct Case {
    std::string server, job, rest, want;
  } cases[] = {
      {"https://svc.example", "j-1", "result", "https://svc.example/api/v1/device/jobs/j-1/result"},
      {"https://svc.example//", "j-1", "result", "https://svc.example/api/v1/device/jobs/j-1/result"},
      {"https://svc.example", "a b/c?", "files/x", "https://svc.example/api/v1/device/jobs/a%20b%2Fc%3F/files/x"},
  };
  for (auto& c : cases) {
    r.Server = c.server;
    EXPECT_EQ(r.url(c.job, c.rest), c.want);
  }
  EXPECT_EQ(query_escape("train/a b+c.csv"), "train%2Fa+b%2Bc.csv");
  r.Token = kToken;
  EXPECT_EQ(r.redact(common::Error("GET x?t=" + kToken + ": refused")).text, "GET x?t=[token]: refused");
}

TEST(JobText, CheckpointAndOutputNames) {
  struct Case {
    std::string name;
    bool checkpoint, output;
  } cases[] = {
      {"ckpt-12.pt", true, true},
      {"ckpt-1.safetensors", true, true},
      {"ckpt-123456789012.bin", true, true},
      {"ckpt-1234567890123.bin", false, true},  // 13 digits
      {"ckpt-1.tar.gz", false, true},
      {"checkpoint-1.pt", false, true},
      {"ckpt-.pt", false, true},
      {"ckpt-1.", false, true},
      {"ckpt-1.abcdefghijklmnopq", false, true},  // kind of 17 characters
      {"results.json", false, true},
      {"_private", false, true},
      {".hidden", false, false},
      {"-dash", false, false},
      {"sp ace", false, false},
      {std::string(81, 'a'), false, true},
      {std::string(82, 'a'), false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_checkpoint_name(c.name), c.checkpoint);
    EXPECT_EQ(is_output_name(c.name), c.output);
  }
}

TEST(JobText, CappedLogKeepsTheStartAndMarksTheRest) {
  const std::string marker = "\n[the rest of the output was left out]\n";
  struct Case {
    std::string name;
    size_t max;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"nothing", 10, {}, ""},
      {"fits", 10, {"hello", "world"}, "helloworld"},
      {"cut inside a write", 10, {"hello", "world!"}, "helloworld" + marker},
      {"no room at all", 5, {"hello", "x"}, "hello" + marker},
      {"empty write on a full log", 5, {"hello", ""}, "hello"},
      {"bad bytes become one ?", 20, {"a\xff\xfe" "b\xc3(c"}, "a?b?(c"},
      {"a character cut at the cap", 4, {"ab\xe2\x82\xac"}, "ab?" + marker},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capped log(c.max);
    for (auto& w : c.writes) EXPECT_EQ(log.Write(w), w.size());  // never refuses a write
    EXPECT_EQ(log.String(), c.want);
  }
  Capped big;
  big.Write(std::string(300'000, 'x'));
  EXPECT_EQ(big.String(), std::string(204'800, 'x') + marker);
}

TEST(JobText, ResultBodyLeavesOutEmptyMembers) {
  Report refused;
  refused.error = "this machine is paused by its owner; nothing was run";
  EXPECT_EQ(to_json(refused), R"({"error":"this machine is paused by its owner; nothing was run"})");

  Report ok;
  ok.exit_code = 0;
  ok.seconds = 1.5;
  ok.outputs = {{"a.txt", "hi"}};
  EXPECT_EQ(to_json(ok), R"({"exit_code":0,"seconds":1.5,"outputs":[{"name":"a.txt","content":"aGk="}]})");

  Report timed;
  timed.exit_code = -1;
  timed.seconds = 2;
  timed.timed_out = true;
  timed.log = "tick\n";
  EXPECT_EQ(to_json(timed), R"({"exit_code":-1,"seconds":2.0,"timed_out":true,"log":"tick\n"})");
}

TEST_F(JobParts, OutputsAreCappedInCountAndSize) {
  for (int i = 0; i < 25; ++i) write(dir / ("out-" + std::to_string(100 + i) + ".txt"), "x");
  auto outs = collect(dir.string(), {});
  ASSERT_EQ(outs.size(), 20u);
  EXPECT_EQ(outs.front().name, "out-100.txt");
  EXPECT_EQ(outs.back().name, "out-119.txt");

  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  write(dir / "a-small.txt", "small");
  write(dir / "b-huge.bin", std::string(5 << 20, 'h'));  // 5 MiB: over the total
  write(dir / "c-after.txt", "after");
  write(dir / "ckpt-1.pt", "weights");    // handed in as a checkpoint
  write(dir / "ckpt-2.pt", "weights 2");  // a checkpoint that was not handed in
  write(dir / ".hidden", "h");
  write(dir / "sub" / "deep.txt", "not searched");
  write(dir / "d-big.bin", std::string(4'194'304 - 10 - 9, 'b'));  // fills the total exactly
  write(dir / "e-one-more.txt", "1");
  fs::create_symlink("/etc/hostname", dir / "f-link");
  outs = collect(dir.string(), {"ckpt-1.pt"});
  std::vector<std::string> names;
  for (auto& o : outs) names.push_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a-small.txt", "c-after.txt", "ckpt-2.pt", "d-big.bin"}));
  EXPECT_EQ(outs[0].content, "small");
}

// The job is still able to change its folder while the outputs are gathered: a file swapped
// between the listing and the read is left out, and nothing outside the folder is read.
TEST_F(JobParts, OutputSwappedAfterTheListingIsLeftOut) {
  const fs::path secret = dir / "secret.txt";  // the agent's, outside the job's folder
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> swap;  // what the job does to a.txt meanwhile
    bool taken;
  } cases[] = {
      {"left alone", [](const fs::path&) {}, true},
      {"a link to a file outside",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(secret, p);
       },
       false},
      {"a hard link to a file outside",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_hard_link(secret, p);
       },
       false},
      {"another file of the same size",
       [](const fs::path& p) {
         write(p.parent_path() / "new.tmp", "other!");
         fs::rename(p.parent_path() / "new.tmp", p);
       },
       false},
      {"a pipe that nobody writes",  // opening it must not hang
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
       },
       false},
      {"a folder",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       false},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::app) << " and more"; }, false},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 2); }, false},
      {"gone", [](const fs::path& p) { fs::remove(p); }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir / "work");
    write(secret, "secret");
    write(dir / "work" / "a.txt", "listed");
    write(dir / "work" / "b.txt", "later");
    std::vector<std::string> seen;
    auto outs = collect((dir / "work").string(), {}, [&](const std::string& path) {
      seen.push_back(fs::path(path).filename());
      if (fs::path(path).filename() == "a.txt") c.swap(path);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a.txt", "b.txt"}));
    std::vector<std::string> names;
    for (auto& o : outs) {
      names.push_back(o.name);
      if (o.name == "a.txt") {
        EXPECT_EQ(o.content, "listed");
      }
      EXPECT_NE(o.content, "secret");
    }
    EXPECT_EQ(names, c.taken ? (std::vector<std::string>{"a.txt", "b.txt"})
                             : (std::vector<std::string>{"b.txt"}));
  }
}

TEST_F(JobParts, FetchStoresTheFileAndStopsAfterOneByteTooMany) {
  host.file("j1", "main.py", "print('hi')\n");
  host.file("j1", "long.py", std::string(1000, 'L'));
  auto dest = (dir / "main.py").string();
  ASSERT_TRUE(runner.fetch(ctx, "j1", "main.py", 12, dest));
  EXPECT_EQ(*common::read_file(dest), "print('hi')\n");
  EXPECT_EQ(mode_of(dest), 0644u);

  auto long_dest = (dir / "long.py").string();
  ASSERT_TRUE(runner.fetch(ctx, "j1", "long.py", 10, long_dest));
  EXPECT_EQ(fs::file_size(long_dest), 11u);  // the file check that follows refuses it

  struct Case {
    std::string name, job, file, dest, want;
  } cases[] = {
      {"unknown file", "j1", "nope.py", (dir / "nope.py").string(), "the server answered 404"},
      {"destination exists", "j1", "main.py", dest, "open " + dest + ": File exists"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runner.fetch(ctx, c.job, c.file, 100, c.dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
  }
  runner.Token = "wrong-token";
  auto r = runner.fetch(ctx, "j1", "main.py", 12, (dir / "other.py").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the server answered 401");
}

TEST_F(JobParts, FetchDataProvesSizeAndDigestWithoutTheToken) {
  const std::string blob = "1,2,3\n4,5,6\n";
  host.data("j1", "train/a.csv", blob);
  host.data("j1", "train/short.csv", blob.substr(1));
  auto data = (dir / "data").string();
  ASSERT_TRUE(runner.fetchData(ctx, "j1", data, "train/a.csv", sha256_hex(blob), blob.size()));
  EXPECT_EQ(*common::read_file(data + "/train/a.csv"), blob);
  EXPECT_EQ(mode_of(data + "/train"), 0755u);
  EXPECT_EQ(mode_of(data + "/train/a.csv"), 0644u);

  d.route("GET", "/api/v1/device/jobs/j2/data", [&](const HttpRequest& r) {
    auto p = r.param("path").value_or("");
    if (p == "x/bad-link") return HttpResponse::json(200, R"({"url":"http://[::1"})");
    if (p == "x/no-host") return HttpResponse::json(200, R"({"url":"http://127.0.0.1:1/f"})");
    if (p == "x/broken") return HttpResponse::json(200, R"({"url":")" + d.base_url() + R"(/cut"})");
    if (p == "x/empty") return HttpResponse::json(200, R"({"url":""})");
    if (p == "x/refused") return HttpResponse::json(403, R"({"url":"http://x/"})");
    return HttpResponse::json(200, R"({"url":")" + d.base_url() + R"(/gone"})");
  });
  d.route("GET", "/gone", [](const HttpRequest&) { return HttpResponse::json(500, "{}"); });
  d.route("GET", "/cut", [](const HttpRequest&) {
    HttpResponse r = HttpResponse::text(200, std::string(100, 'z'));
    r.cut_body_after = 10;
    return r;
  });
  const std::string not_it = "it is not the file the manifest names";
  struct Case {
    std::string job, path, digest;
    int64_t size;
    std::string want;
  } cases[] = {
      {"j1", "train/short.csv", sha256_hex(blob), (int64_t)blob.size(), not_it},
      {"j1", "train/a.csv", sha256_hex("other"), (int64_t)blob.size(), not_it},
      {"j1", "train/missing.csv", sha256_hex(blob), 3, "the server gave no link (404)"},
      {"j2", "x/refused", sha256_hex(blob), 3, "the server gave no link (403)"},
      {"j2", "x/empty", sha256_hex(blob), 3, "the server gave no link (200)"},
      {"j2", "x/bad-link", sha256_hex(blob), 3, "the link is not an address"},
      {"j2", "x/no-host", sha256_hex(blob), 3, "storage could not be reached"},
      {"j2", "x/gone", sha256_hex(blob), 3, "storage answered 500"},
      {"j2", "x/broken", sha256_hex(blob), 100, "the download broke off"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = runner.fetchData(ctx, c.job, (dir / ("d" + std::to_string(n++))).string(), c.path,
                              c.digest, c.size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
  }
  EXPECT_EQ(host.leaks(), 0);  // storage never saw the device token
  for (auto& req : d.requests())
    if (!req.path.starts_with("/api/")) EXPECT_EQ(req.header("authorization"), "") << req.path;
}

// A peer that answers too late counts as one that could not be reached; the text of a failed
// request to the server names the request, never the token.
TEST_F(JobParts, SlowPeersTimeOut) {
  runner.HTTP.timeout = 50ms;
  auto slow = [](int status, std::string body) {
    HttpResponse r = HttpResponse::json(status, std::move(body));
    r.delay_before_headers = 400ms;
    return r;
  };
  d.route("GET", host.jobs_path("j1", "data"),
          [&](const HttpRequest&) { return HttpResponse::json(200, R"({"url":")" + d.base_url() + R"(/slow"})"); });
  d.route("GET", "/slow", [&](const HttpRequest&) { return slow(200, "abc"); });
  auto r = runner.fetchData(ctx, "j1", (dir / "data").string(), "a/b.bin", sha256_hex("abc"), 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "storage could not be reached");

  d.route("POST", host.jobs_path("j1", "result"), [&](const HttpRequest&) { return slow(200, "{}"); });
  auto sent = runner.send(ctx, "j1", "{}");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().text.starts_with("POST " + runner.url("j1", "result") + ": ")) << sent.error().text;
  EXPECT_EQ(sent.error().text.find(kToken), std::string::npos);
  EXPECT_TRUE(d.wait_for_requests(host.jobs_path("j1", "result"), 3));
}

TEST_F(JobParts, MemoryFolderIsPrivateToTheAgent) {
  runner.MemoryRoot = dir.string();
  auto mounts = dir / "mounts";
  write(mounts, "proc /proc proc rw 0 0\ntmpfs " + dir.string() + " tmpfs rw 0 0\n");
  runner.MountsFile = mounts.string();
  auto m = runner.memoryDir();
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(fs::path(m->holder).parent_path(), dir);
  EXPECT_TRUE(fs::path(m->holder).filename().string().starts_with("corvella-data-"));
  EXPECT_EQ(mode_of(m->holder), 0700u);
  EXPECT_EQ(m->data, m->holder + "/data");
  EXPECT_EQ(mode_of(m->data), 0755u);

  write(mounts, "/dev/sda1 " + dir.string() + " ext4 rw 0 0\n");
  auto none = runner.memoryDir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "this machine has no memory-only folder to hold training data in");
}

// Records the waits between tries instead of spending them.
void watch_waits(jobrun::Runner& runner, std::vector<std::chrono::milliseconds>& waits) {
  runner.Times.retry_step = jobrun::Timing{}.retry_step;  // the real steps: 2 s, then 4 s
  runner.Times.pause = [&waits](const common::ContextPtr&, std::chrono::milliseconds d) {
    waits.push_back(d);
    return false;
  };
}

TEST_F(JobParts, ResultPostRetries) {
  auto ok = [](int s) { return HttpResponse::json(s, "{}"); };
  const std::string path = host.jobs_path("j1", "result");
  std::vector<std::chrono::milliseconds> waits;
  watch_waits(runner, waits);
  struct Case {
    std::string name;
    std::vector<int> replies;
    size_t tries;
    std::vector<std::chrono::milliseconds> waits;
    std::string want;  // empty: success
  } cases[] = {
      {"first time", {200}, 1, {}, ""},
      {"third time", {503, 503, 200}, 3, {2s, 4s}, ""},
      {"gone", {404}, 1, {}, "the server no longer wants it (cancelled, or the rental ended)"},
      {"gone after a failure", {502, 404}, 2, {2s}, "the server no longer wants it (cancelled, or the rental ended)"},
      {"never", {500, 500, 500, 200}, 3, {2s, 4s}, "the server answered 500"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HttpResponse> replies;
    for (int s : c.replies) replies.push_back(ok(s));
    d.script("POST", path, replies);
    d.clear_log();
    waits.clear();
    auto r = runner.send(ctx, "j1", R"({"exit_code":0})");
    EXPECT_EQ(r ? "" : r.error().text, c.want);
    EXPECT_EQ(waits, c.waits);  // none after the last try
    auto got = d.requests_to(path);
    ASSERT_EQ(got.size(), c.tries);
    for (auto& g : got) {
      EXPECT_EQ(g.body, R"({"exit_code":0})");
      EXPECT_EQ(g.header("authorization"), "Bearer " + kToken);
      EXPECT_EQ(g.header("content-type"), "application/json");
    }
  }
}

TEST_F(JobParts, ResultPostStopsWaitingWhenCancelled) {
  runner.Times.retry_step = 1h;  // the wait would outlast the test: only the cancellation ends it
  auto c = common::Context::with_cancel(common::Context::background());
  d.route("POST", host.jobs_path("j1", "result"), [&](const HttpRequest&) {
    c->cancel();
    return HttpResponse::json(503, "{}");
  });
  auto r = runner.send(c, "j1", "{}");
  ASSERT_FALSE(r);
  // The cancellation may also cut the first request short before its answer is read.
  EXPECT_TRUE(r.error().text == "the server answered 503" || r.error().text.ends_with(": context canceled"))
      << r.error().text;
  EXPECT_EQ(d.requests_to(host.jobs_path("j1", "result")).size(), 1u);
}

TEST_F(JobParts, RefusalPostsOnlyTheError) {
  runner.Refuse("j9", "this machine's accelerator is busy with its owner's own work; nothing was run");
  auto got = d.requests_to(host.jobs_path("j9", "result"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body,
            R"({"error":"this machine's accelerator is busy with its owner's own work; nothing was run"})");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "job j9 was not run: this machine's accelerator is busy with its owner's "
                             "own work; nothing was run"}));
}

TEST_F(JobParts, VolumeConfirmationRetries) {
  const std::string path = JobHost::volume_path("vol-1");
  std::vector<std::chrono::milliseconds> waits;
  watch_waits(runner, waits);
  struct Case {
    std::string name;
    bool existed;
    std::vector<int> replies;
    size_t tries;
    std::vector<std::chrono::milliseconds> waits;
    std::string want;
  } cases[] = {
      {"existed", true, {200}, 1, {}, ""},
      {"was not there", false, {200}, 1, {}, ""},
      {"after two failures", true, {500, 503, 200}, 3, {2s, 4s}, ""},
      {"not expected", true, {404}, 1, {}, "the server does not expect this volume to be deleted by this machine"},
      {"never told", false, {500}, 3, {2s, 4s}, "the server answered 500"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HttpResponse> replies;
    for (int s : c.replies) replies.push_back(HttpResponse::json(s, "{}"));
    d.script("POST", path, replies);
    d.clear_log();
    waits.clear();
    auto r = runner.confirmDeleted(ctx, "vol-1", c.existed);
    EXPECT_EQ(r ? "" : r.error().text, c.want);
    EXPECT_EQ(waits, c.waits);
    auto got = d.requests_to(path);
    ASSERT_EQ(got.size(), c.tries);
    EXPECT_EQ(got[0].body, c.existed ? R"({"existed":true})" : R"({"existed":false})");
    EXPECT_EQ(got[0].header("authorization"), "Bearer " + kToken);
  }
}

class Checkpointing : public JobParts {
 protected:
  void SetUp() override {
    JobParts::SetUp();
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "spool");
    work = (dir / "work").string();
  }
  std::string work;
};

TEST_F(Checkpointing, HandsInNewAndChangedContentOnce) {
  Checkpoints cps(runner, "j1", (dir / "spool").string());
  write(dir / "work" / "ckpt-12.pt", "step 12");
  write(dir / "work" / "ckpt-1.tar.gz", "not a checkpoint");
  write(dir / "work" / "ckpt-2.pt", "");  // empty: never
  fs::create_symlink(dir / "work" / "ckpt-12.pt", dir / "work" / "ckpt-3.pt");  // a link: never
  cps.sweep(work, false);
  cps.sweep(work, false);  // unchanged: nothing new
  write(dir / "work" / "ckpt-12.pt", "step 12, better");
  cps.sweep(work, false);
  write(dir / "work" / "ckpt-12.pt", "step 12, better");  // rewritten with the same bytes
  cps.sweep(work, true);

  auto got = host.checkpoints();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "ckpt-12.pt");
  EXPECT_EQ(got[0].content, "step 12");
  EXPECT_EQ(got[0].sha256, sha256_hex("step 12"));
  EXPECT_EQ(got[0].size, 7);
  EXPECT_EQ(got[1].content, "step 12, better");
  EXPECT_EQ(cps.handedIn(), (std::set<std::string>{"ckpt-12.pt"}));
  auto req = d.requests_to(host.jobs_path("j1", "checkpoints"));
  ASSERT_EQ(req.size(), 2u);
  auto body = nlohmann::json::parse(req[0].body);
  EXPECT_EQ(req[0].body, nlohmann::json({{"content", "c3RlcCAxMg=="}, {"name", "ckpt-12.pt"},
                                         {"sha256", sha256_hex("step 12")}, {"size", 7}})
                             .dump());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Checkpointing, LargeOnesGoThroughStorage) {
  Checkpoints cps(runner, "j1", (dir / "spool").string());
  const std::string at_limit(3'145'728, 'a'), over(3'145'729, 'b');
  write(dir / "work" / "ckpt-1.pt", at_limit);
  write(dir / "work" / "ckpt-2.pt", over);
  cps.sweep(work, true);
  auto got = host.checkpoints();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].uploaded);
  EXPECT_TRUE(got[0].content == at_limit);
  EXPECT_TRUE(got[1].uploaded);
  EXPECT_TRUE(got[1].stored);
  EXPECT_EQ(got[1].size, 3'145'729);
  EXPECT_EQ(got[1].sha256, sha256_hex(over));
  EXPECT_TRUE(got[1].content == over);
  EXPECT_EQ(host.leaks(), 0);
  EXPECT_TRUE(fs::is_empty(dir / "spool"));  // the spooled copy is gone
  auto req = d.requests_to(host.jobs_path("j1", "checkpoints"));
  ASSERT_EQ(req.size(), 2u);
  EXPECT_FALSE(nlohmann::json::parse(req[1].body).contains("content"));
  cps.sweep(work, true);  // unchanged: not again
  EXPECT_EQ(host.checkpoints().size(), 2u);
}

TEST_F(Checkpointing, FailuresAreLoggedAndTriedAgain) {
  Checkpoints cps(runner, "j1", (dir / "spool").string());
  write(dir / "work" / "ckpt-5.pt", std::string(3'145'729, 'c'));
  d.script("POST", host.jobs_path("j1", "checkpoints"),
           {HttpResponse::json(200, R"({"kept":false})"), HttpResponse::json(503, "{}"),
            HttpResponse::json(200, R"({"kept":false,"upload":")" + d.base_url() + R"(/upload/j1/x"})")});
  cps.sweep(work, false);
  cps.sweep(work, false);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "job j1: checkpoint ckpt-5.pt was not handed in: the server gave no place to put it",
                             "job j1: checkpoint ckpt-5.pt was not handed in: the server answered 503"}));
  EXPECT_TRUE(cps.handedIn().empty());
  d.route("PUT", "/upload/j1/x", [](const HttpRequest&) { return HttpResponse::json(507, "{}"); });
  cps.sweep(work, false);
  EXPECT_EQ(log_lines().back(), "job j1: checkpoint ckpt-5.pt was not handed in: storage answered 507");
}

TEST_F(Checkpointing, FreshFilesWaitUntilTheLastLook) {
  runner.Times.settle = 1h;  // every file counts as just written
  runner.CheckpointEvery = 1h;
  Checkpoints cps(runner, "j1", (dir / "spool").string());
  write(dir / "work" / "ckpt-7.pt", "fresh");
  auto stop = cps.watch(work);
  cps.sweep(work, false);
  EXPECT_TRUE(host.checkpoints().empty());
  stop();  // ends the periodic looks with a last one that takes fresh files too
  ASSERT_EQ(host.checkpoints().size(), 1u);
  EXPECT_EQ(cps.handedIn(), (std::set<std::string>{"ckpt-7.pt"}));
}

TEST_F(Checkpointing, PeriodicLooksRunWhileTheJobRuns) {
  runner.CheckpointEvery = 5ms;
  Checkpoints cps(runner, "j1", (dir / "spool").string());
  auto stop = cps.watch(work);
  write(dir / "work" / "ckpt-1.pt", "early");
  ASSERT_TRUE(d.wait_for_requests(host.jobs_path("j1", "checkpoints"), 1));
  stop();
  EXPECT_EQ(host.checkpoints().size(), 1u);
}

}  // namespace
