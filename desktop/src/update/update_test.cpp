#include "desktop/src/update/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "desktop/src/update/signature.h"
#include "testing/double/double.h"

namespace corvella_desktop::update {
namespace {

namespace fs = std::filesystem;
using corvella_testing::HttpResponse;
using corvella_testing::ServiceDouble;
using json = nlohmann::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64(const std::string& bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += {table[n >> 18], table[(n >> 12) & 63], table[(n >> 6) & 63], table[n & 63]};
  }
  if (bytes.size() - i == 1) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += {table[n >> 18], table[(n >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += {table[n >> 18], table[(n >> 12) & 63], table[(n >> 6) & 63], '='};
  }
  return out;
}

// A key pair of the signing tool, made in a folder of its own.
class SigningKey {
 public:
  explicit SigningKey(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    std::string cmd = "minisign -G -W -f -p '" + (dir_ / "key.pub").string() + "' -s '" + (dir_ / "key.sec").string() +
                      "' >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  // The update key as the configuration holds it.
  std::string pubkey() const { return base64(slurp(dir_ / "key.pub")); }
  // The base64 of the signature file of `data`, with `comment` as its trusted comment.
  std::string sign(const std::string& data, const std::string& comment, bool legacy = false) const {
    fs::path file = dir_ / "package";
    std::ofstream(file, std::ios::binary) << data;
    std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + (dir_ / "key.sec").string() +
                      "' -m '" + file.string() + "' -x '" + (dir_ / "package.sig").string() + "' -t '" + comment +
                      "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
    return base64(slurp(dir_ / "package.sig"));
  }

 private:
  fs::path dir_;
  bool ok_ = false;
};

bool have_minisign() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
    dir_ = fs::temp_directory_path() / ("corvella-update-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    key_ = std::make_unique<SigningKey>(dir_ / "key");
    other_ = std::make_unique<SigningKey>(dir_ / "other");
    ASSERT_TRUE(key_->ok() && other_->ok());
    settings_.feed = server_.base_url("localhost") + "/downloads/desktop/latest.json";
    settings_.current = "0.2.0";
    settings_.ca_file = server_.ca_file();
    settings_.format = Format::deb;
    settings_.run_program = [this](const std::vector<std::string>& argv) {
      ran_.push_back(argv);
      if (argv.size() == 4) {
        installed_ = slurp(argv[3]);
        // Another program of the user tries to put its own bytes in while the prompt is open.
        int fd = ::open(argv[3].c_str(), O_WRONLY | O_TRUNC);
        swapped_ = fd >= 0 && ::write(fd, "evil", 4) == 4;
        if (fd >= 0) ::close(fd);
        if (swapped_) installed_ = slurp(argv[3]);
      }
      return install_status_;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string url(const std::string& path) const { return server_.base_url("localhost") + path; }

  // A feed offering `version` for the given platform key, with the package at /pkg.
  json feed(const std::string& version, const std::string& signature, const std::string& platform = "linux-x86_64-deb") {
    return json{{"version", version}, {"notes", "Fixes."}, {"platforms", {{platform, {{"url", url("/pkg")}, {"signature", signature}}}}}};
  }
  void serve_feed(const json& body) {
    server_.route("GET", "/downloads/desktop/latest.json", [text = body.dump()](const auto&) {
      return HttpResponse::json(200, text);
    });
  }
  void serve_package(const std::string& bytes) {
    server_.route("GET", "/pkg", [bytes](const auto&) {
      HttpResponse r = HttpResponse::text(200, bytes);
      r.content_type = "application/octet-stream";
      return r;
    });
  }
  std::expected<std::optional<UpdateSummary>, CommandError> check() {
    return check_for_update(key_->pubkey(), settings_, pending_, &line_);
  }

  InstallSteps steps() {
    InstallSteps s;
    s.leaving = &leaving_;
    s.stop_agent = [this] { ++agent_stops_; };
    s.run_blocking = [](std::function<std::expected<void, Failure>()> task) { return task(); };
    s.restart = [this] { ++restarts_; };
    return s;
  }

  ServiceDouble server_{ServiceDouble::Options{.tls = true}};
  fs::path dir_;
  std::unique_ptr<SigningKey> key_, other_;
  Settings settings_;
  Pending pending_;
  std::vector<std::string> lines_;
  UpdateLine line_{[this](std::string text) { lines_.push_back(std::move(text)); }};
  Leaving leaving_;
  int agent_stops_ = 0, restarts_ = 0, install_status_ = 0;
  std::vector<std::vector<std::string>> ran_;
  std::string installed_;
  bool swapped_ = false;
};

std::string answer_of(const std::expected<std::optional<UpdateSummary>, CommandError>& r) {
  if (!r) return r.error().code;
  if (!*r) return "null";
  return records::write(**r);
}

TEST_F(UpdateTest, CheckAnswersByWhatTheFeedSays) {
  std::string sig = key_->sign("x", "version:0.3.0");
  struct Case {
    const char* name;
    HttpResponse reply;
    std::string want;
  };
  auto feed_with = [&](json changes) {
    json f = feed("0.3.0", sig);
    f.merge_patch(changes);
    return HttpResponse::json(200, f.dump());
  };
  HttpResponse dropped;
  dropped.drop = true;
  const Case cases[] = {
      {"nothing offered", HttpResponse::text(204, ""), "null"},
      {"not found", HttpResponse::text(404, "no"), "update_list"},
      {"server error", HttpResponse::text(500, "no"), "update_list"},
      {"not JSON", HttpResponse::text(200, "<html>"), "update_list"},
      {"connection dropped", dropped, "update_network"},
      {"the running version", feed_with({{"version", "0.2.0"}}), "null"},
      {"an older version", feed_with({{"version", "0.1.9"}}), "null"},
      {"the running version, for other platforms only",
       HttpResponse::json(200, feed("0.2.0", sig, "windows-x86_64").dump()), "null"},
      {"a pre-release of the running version", feed_with({{"version", "0.2.0-rc.1"}}), "null"},
      {"newer", feed_with(json::object()), R"({"version":"0.3.0","current":"0.2.0","notes":"Fixes."})"},
      {"notes kept with their white space", feed_with({{"notes", "\n  Fixes\n"}}),
       R"({"version":"0.3.0","current":"0.2.0","notes":"\n  Fixes\n"})"},
      {"blank notes", feed_with({{"notes", "\n\n \t\n"}}), R"({"version":"0.3.0","current":"0.2.0","notes":null})"},
      {"no notes", feed_with({{"notes", nullptr}}), R"({"version":"0.3.0","current":"0.2.0","notes":null})"},
      {"not a version", feed_with({{"version", "0.3"}}), "update_list"},
      {"no entry for this platform", HttpResponse::json(200, feed("0.3.0", sig, "windows-x86_64").dump()), "update_list"},
      {"the fallback platform", HttpResponse::json(200, feed("0.3.0", sig, "linux-x86_64").dump()),
       R"({"version":"0.3.0","current":"0.2.0","notes":"Fixes."})"},
      {"an entry without a signature", feed_with({{"platforms", {{"linux-x86_64-deb", {{"signature", nullptr}}}}}}),
       "update_list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("GET", "/downloads/desktop/latest.json", [reply = c.reply](const auto&) { return reply; });
    EXPECT_EQ(answer_of(check()), c.want);
  }
}

TEST_F(UpdateTest, ACheckKeepsItsResultAndSetsTheTrayLineAFailedOneLeavesBoth) {
  serve_feed(feed("0.3.0", key_->sign("x", "version:0.3.0")));
  ASSERT_TRUE(check().has_value());
  ASSERT_TRUE(pending_.copy().has_value());
  EXPECT_EQ(pending_.copy()->version, "0.3.0");
  EXPECT_EQ(lines_, std::vector<std::string>{"Update to 0.3.0 available\u2026"});

  server_.route("GET", "/downloads/desktop/latest.json", [](const auto&) { return HttpResponse::text(404, ""); });
  EXPECT_EQ(answer_of(check()), "update_list");
  EXPECT_TRUE(pending_.copy().has_value());
  EXPECT_EQ(lines_.size(), 1u);

  // A newer check that finds nothing replaces the update: there is nothing to install any more.
  serve_feed(feed("0.2.0", "x"));
  EXPECT_EQ(answer_of(check()), "null");
  EXPECT_FALSE(pending_.copy().has_value());
  EXPECT_EQ(lines_.back(), "Check for updates\u2026");
  auto installed = update_install(pending_, {}, steps());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().code, "no_update");
  EXPECT_EQ(agent_stops_, 0);
}

TEST_F(UpdateTest, WithoutAKeyOrOverPlainHttpNothingIsFetched) {
  auto none = check_for_update(std::nullopt, settings_, pending_, &line_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), records::command_error("no_update_key"));

  Settings plain = settings_;
  plain.feed = "http://127.0.0.1:" + std::to_string(server_.port()) + "/downloads/desktop/latest.json";
  auto refused = check_for_update(key_->pubkey(), plain, pending_, &line_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "update_failed");

  Settings broken = settings_;
  broken.feed = "https://exa mple.com:99999/x";
  EXPECT_EQ(answer_of(check_for_update(key_->pubkey(), broken, pending_, &line_)), "update_list");

  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(lines_.empty());
}

TEST_F(UpdateTest, AnUnreachableFeedIsANetworkFailure) {
  Settings gone = settings_;
  {
    ServiceDouble closed(ServiceDouble::Options{.tls = true});
    gone.feed = closed.base_url("localhost") + "/downloads/desktop/latest.json";
  }
  EXPECT_EQ(answer_of(check_for_update(key_->pubkey(), gone, pending_, &line_)), "update_network");
}

TEST_F(UpdateTest, InstallDownloadsWithProgressStopsTheAgentInstallsAndRestarts) {
  std::string package(100000, 'p');
  serve_package(package);
  serve_feed(feed("0.3.0", key_->sign(package, "timestamp:1\tversion:0.3.0")));
  ASSERT_TRUE(check().has_value());

  std::vector<json> progress;
  auto done = update_install(pending_, [&](const json& m) { progress.push_back(m); }, steps());
  ASSERT_TRUE(done) << done.error().code;
  ASSERT_FALSE(progress.empty());
  uint64_t sum = 0;
  for (const auto& m : progress) {
    ASSERT_TRUE(m.is_array() && m.size() == 2);
    EXPECT_GT(m[0].get<uint64_t>(), sum);
    sum = m[0];
    EXPECT_EQ(m[1], package.size());
  }
  EXPECT_EQ(sum, package.size());
  EXPECT_EQ(progress.back().dump(), "[100000,100000]");
  EXPECT_EQ(server_.requests_to("/pkg").at(0).header("accept"), "application/octet-stream");

  EXPECT_TRUE(leaving_.get());
  EXPECT_EQ(agent_stops_, 1);
  ASSERT_EQ(ran_.size(), 1u);
  EXPECT_EQ(ran_[0][0], "pkexec");
  EXPECT_EQ(ran_[0][2], "-i");
  EXPECT_EQ(installed_, package);
  EXPECT_FALSE(swapped_) << "the checked package could be changed before the package manager read it";
  EXPECT_FALSE(fs::exists(ran_[0][3]));  // the package file is removed again
  EXPECT_EQ(restarts_, 1);
  EXPECT_TRUE(pending_.copy().has_value());  // copied, never taken
}

TEST_F(UpdateTest, ProgressWithoutContentLengthHasNoTotal) {
  std::string package = "piece one|piece two";
  server_.route("GET", "/pkg", [](const auto&) {
    HttpResponse r;
    r.content_type = "application/octet-stream";
    r.stream = [](corvella_testing::BodyWriter& w) {
      w.write("piece one|");
      w.write("piece two");
    };
    return r;
  });
  serve_feed(feed("0.3.0", key_->sign(package, "version:0.3.0")));
  ASSERT_TRUE(check().has_value());
  std::vector<json> progress;
  ASSERT_TRUE(update_install(pending_, [&](const json& m) { progress.push_back(m); }, steps()));
  ASSERT_FALSE(progress.empty());
  for (const auto& m : progress) EXPECT_TRUE(m[1].is_null());
  EXPECT_EQ(progress.back()[0], package.size());
  EXPECT_EQ(installed_, package);
}

TEST_F(UpdateTest, APackageThatDoesNotVerifyIsRefusedAfterTheDownload) {
  std::string package = "the new program";
  struct Case {
    const char* name;
    std::string signature;
    std::string want;
  };
  const Case cases[] = {
      {"signed with another key", other_->sign(package, "version:0.3.0"), "update_signature"},
      {"signed for another version", key_->sign(package, "version:0.2.9"), "update_signature"},
      {"naming no version", key_->sign(package, "timestamp:1\tfile:package"), "update_signature"},
      {"signed over other bytes", key_->sign(package + "!", "version:0.3.0"), "update_signature"},
      {"a signature text that is not base64", "not*base64", "update_failed"},
      {"a signature file cut short", base64("untrusted comment: x\n"), "update_signature"},
      {"the legacy form, good", key_->sign(package, "version:0.3.0", true), "ok"},
  };
  serve_package(package);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.signature.empty());
    serve_feed(feed("0.3.0", c.signature));
    ASSERT_TRUE(check().has_value());
    leaving_.set(false);
    int stops = agent_stops_;
    auto done = update_install(pending_, {}, steps());
    EXPECT_EQ(done ? "ok" : done.error().code, c.want);
    if (c.want != "ok") {
      EXPECT_FALSE(leaving_.get());
      EXPECT_EQ(agent_stops_, stops);
    }
  }
}

TEST_F(UpdateTest, AChangedTrustedCommentIsRefused) {
  std::string package = "the new program";
  std::string sig = *base64_decode(key_->sign(package, "version:0.3.0"));
  size_t at = sig.find("version:0.3.0");
  ASSERT_NE(at, std::string::npos);
  sig.replace(at, 13, "version:0.3.1");
  EXPECT_EQ(verify_package(package, base64(sig), key_->pubkey(), "0.3.1", true),
            std::unexpected(SignatureFailure::bad));
}

TEST_F(UpdateTest, ADownloadRefusedByTheServerIsANetworkFailure) {
  server_.route("GET", "/pkg", [](const auto&) { return HttpResponse::text(404, "gone"); });
  serve_feed(feed("0.3.0", key_->sign("x", "version:0.3.0")));
  ASSERT_TRUE(check().has_value());
  std::vector<json> progress;
  auto done = update_install(pending_, [&](const json& m) { progress.push_back(m); }, steps());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, "update_network");
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(agent_stops_, 0);
}

TEST_F(UpdateTest, APackageIsFetchedOnlyOverHttps) {
  std::string package = "the new program";
  ServiceDouble plain;
  plain.route("GET", "/pkg", [package](const auto&) { return HttpResponse::text(200, package); });
  std::string plain_url = plain.base_url() + "/pkg";
  server_.route("GET", "/moved", [plain_url](const auto&) {
    HttpResponse r = HttpResponse::text(302, "");
    r.headers.push_back({"Location", plain_url});
    return r;
  });
  std::string sig = key_->sign(package, "version:0.3.0");
  for (const std::string& address : {plain_url, url("/moved")}) {
    SCOPED_TRACE(address);
    json f = feed("0.3.0", sig);
    f["platforms"]["linux-x86_64-deb"]["url"] = address;
    serve_feed(f);
    ASSERT_TRUE(check().has_value());
    auto done = update_install(pending_, {}, steps());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, "update_failed");
  }
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(agent_stops_, 0);
}

TEST_F(UpdateTest, TheInstallStepChecksTheSignatureAgain) {
  std::string package = "the new program";
  serve_feed(feed("0.3.0", key_->sign(package, "version:0.3.0")));
  ASSERT_TRUE(check().has_value());
  auto update = pending_.copy();
  EXPECT_EQ(install(*update, package + " with something added"), std::unexpected(Failure::signature));
  EXPECT_TRUE(ran_.empty());
  EXPECT_TRUE(install(*update, package).has_value());
  EXPECT_EQ(ran_.size(), 1u);
}

TEST_F(UpdateTest, AFailedOrCrashedInstallClearsLeavingAndCanBeTriedAgain) {
  std::string package = "the new program";
  serve_package(package);
  serve_feed(feed("0.3.0", key_->sign(package, "version:0.3.0")));
  ASSERT_TRUE(check().has_value());

  install_status_ = 126;  // the password prompt was dismissed
  auto refused = update_install(pending_, {}, steps());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "update_failed");
  EXPECT_FALSE(leaving_.get());
  EXPECT_EQ(agent_stops_, 1);
  EXPECT_EQ(restarts_, 0);

  InstallSteps crashing = steps();
  crashing.run_blocking = [](auto) -> std::expected<void, Failure> { throw std::runtime_error("install task died"); };
  auto crashed = update_install(pending_, {}, crashing);
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().code, "update_failed");
  EXPECT_FALSE(leaving_.get());

  install_status_ = 0;
  ASSERT_TRUE(update_install(pending_, {}, steps()));
  EXPECT_EQ(server_.requests_to("/pkg").size(), 3u);  // downloaded again each time
  EXPECT_EQ(restarts_, 1);
}

TEST_F(UpdateTest, AnAppImageIsReplacedInPlace) {
  fs::path program = dir_ / "apps" / "Corvella.AppImage";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "old program";
  settings_.format = Format::appimage;
  settings_.target = program.string();
  std::string package = "new program";
  json f = feed("0.3.0", key_->sign(package, "version:0.3.0"), "linux-x86_64-appimage");
  f["platforms"]["linux-x86_64-deb"] = {{"url", url("/wrong")}, {"signature", "x"}};
  serve_feed(f);
  serve_package(package);
  ASSERT_TRUE(check().has_value());
  ASSERT_TRUE(update_install(pending_, {}, steps()));
  EXPECT_EQ(slurp(program), package);
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(ran_.empty());
}

TEST(UpdateLoop, OnlyWithAKeyFirstAfterTheDelayThenEveryPeriod) {
  using std::chrono::milliseconds;
  const UpdateLoopTimes times{milliseconds(7), milliseconds(11)};
  struct Case {
    const char* what;
    std::optional<std::string> key;
    int passes;  // how many waits end before the program ends
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no key", std::nullopt, 5, {}},
      {"ends during the first wait", "a2V5", 0, {"wait 7"}},
      {"three checks", "a2V5", 3, {"wait 7", "check", "wait 11", "check", "wait 11", "check", "wait 11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> seen;
    int passes = c.passes;
    bool started = start_update_loop(
        c.key, [](std::function<void()> task) { task(); },
        [&](milliseconds period) {
          seen.push_back("wait " + std::to_string(period.count()));
          return passes-- > 0;
        },
        [&] { seen.push_back("check"); }, times);
    EXPECT_EQ(started, c.key.has_value());
    EXPECT_EQ(seen, c.want);
  }
  // The times of a real run.
  EXPECT_EQ(UpdateLoopTimes{}.first, std::chrono::seconds(30));
  EXPECT_EQ(UpdateLoopTimes{}.period, std::chrono::hours(24));
}

TEST(UpdateVersions, FollowSemanticVersioning) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"0.3.0", "0.2.0", 1},        {"0.2.10", "0.2.9", 1},         {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha", 1}, {"1.0.0-alpha.beta", "1.0.0-alpha.1", 1}, {"1.0.0-rc.11", "1.0.0-rc.2", 1},
      {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compare_versions(*a, *b), c.want);
  }
  for (const char* bad : {"0.3", "v0.3.0", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "", "1.2.3.4", "a.b.c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_version(bad).has_value());
  }
}

}  // namespace
}  // namespace corvella_desktop::update
