#include "desktop/src/report/report.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/lib/panic.h"
#include "desktop/src/lib/task_pool.h"
#include "testing/double/double.h"
#include "testing/double/report_sink.h"

namespace corvella_desktop::report {
namespace {

using json = nlohmann::json;

TEST(CrashReportAddress, ReadsOnlyUsableAddresses) {
  struct Case {
    const char* name;
    std::optional<std::string> dsn;
    std::optional<Address> want;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", " \t\u3000\n", std::nullopt},
      {"off with white space", "  off\n", std::nullopt},
      {"not a URL", "no address here", std::nullopt},
      {"https, any host", "https://abc@reports.example.com/42",
       Address{"https://reports.example.com/api/42/envelope/", "abc"}},
      {"http to localhost", "http://abc@localhost:9000/7", Address{"http://localhost:9000/api/7/envelope/", "abc"}},
      {"http to 127.0.0.1", "http://abc@127.0.0.1/7", Address{"http://127.0.0.1/api/7/envelope/", "abc"}},
      {"http to [::1]", "http://abc@[::1]:9000/7", std::nullopt},
      {"http to another host", "http://abc@reports.example.com/7", std::nullopt},
      {"another scheme", "ftp://abc@localhost/7", std::nullopt},
      {"no user name", "https://reports.example.com/42", std::nullopt},
      {"empty user name with a password", "https://:pw@reports.example.com/42", std::nullopt},
      {"no project", "https://abc@reports.example.com/", std::nullopt},
      {"only slashes as the path", "https://abc@reports.example.com///", std::nullopt},
      {"no host", "https://abc@/42", std::nullopt},
      {"default port dropped", "https://abc@reports.example.com:443/42",
       Address{"https://reports.example.com/api/42/envelope/", "abc"}},
      {"other port kept", "https://abc@reports.example.com:8443/42",
       Address{"https://reports.example.com:8443/api/42/envelope/", "abc"}},
      {"two segments and a trailing slash", "https://abc@reports.example.com/team/42/",
       Address{"https://reports.example.com/api/team/42/envelope/", "abc"}},
      {"password, query and fragment ignored", "https://abc:secret@reports.example.com/42?x=1#top",
       Address{"https://reports.example.com/api/42/envelope/", "abc"}},
      {"scheme and host in lower case, key as written", "HTTPS://AbC@Reports.Example.COM/42",
       Address{"https://reports.example.com/api/42/envelope/", "AbC"}},
      {"trimmed", "\n https://abc@reports.example.com/42 \t",
       Address{"https://reports.example.com/api/42/envelope/", "abc"}},
      {"port out of range", "https://abc@reports.example.com:70000/42", std::nullopt},
      {"short IPv4 form", "http://abc@127.1:9000/7", Address{"http://127.0.0.1:9000/api/7/envelope/", "abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report_address(c.dsn ? std::optional<std::string_view>(*c.dsn) : std::nullopt), c.want);
  }
}

TEST(CrashReportPrivateWords, KeepOnlyWordsOfFourBytesOrMore) {
  EXPECT_EQ(private_words("/home/ada", "ada", "ada"), (std::vector<std::string>{"/home/ada"}));
  EXPECT_EQ(private_words(std::nullopt, "workbench.lan", "workbench"),
            (std::vector<std::string>{"workbench.lan", "workbench"}));
  EXPECT_TRUE(private_words(std::nullopt, "", "my").empty());
}

Reporter scrubber(std::vector<std::string> words) {
  return Reporter(Address{"http://127.0.0.1/api/1/envelope/", "k"}, true, std::move(words), [](Outgoing) {});
}

TEST(CrashReportScrub, ReplacesTokensEmailsAndPrivateWordsKeepingTheWhiteSpace) {
  Reporter r = scrubber(private_words("/home/ada", "Ada-Box", "Ada-Box"));
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"bearer and the word after it", "auth BeArEr  abc123 done", "auth [token]  [token] done"},
      {"bearer, two line feeds, one more word", "xBearer\n\nsecret", "[token]\n\n[token]"},
      {"bearer at the end", "header bearer", "header [token]"},
      {"device token prefix", "token=cvd_abcdef failed", "[token] failed"},
      {"service token prefix in any case", "got CVS_XYZ", "got [token]"},
      {"e-mail address", "mail ada@example.com\tsent", "mail [email]\tsent"},
      {"home folder", "open /home/ada/.config/x: denied", "open [private] denied"},
      {"computer name in another case", "on ada-box.", "on [private]"},
      {"Unicode white space kept", "a\u3000b\u00a0c", "a\u3000b\u00a0c"},
      {"nothing to replace", "plain text, kept", "plain text, kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.scrub_text(c.text), c.want);
  }
}

TEST(CrashReportScrub, AShortComputerNameIsNoPrivateWord) {
  Reporter r = scrubber(private_words(std::nullopt, "pc", "pc"));
  EXPECT_EQ(r.scrub_text("a pc or epcot"), "a pc or epcot");
}

TEST(CrashReportScrub, CutsToFourThousandCharactersNotBytes) {
  Reporter r = scrubber({});
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "\u00e9";  // two bytes each
  std::string got = r.scrub_text(text);
  EXPECT_EQ(got.size(), 8000u);
  EXPECT_EQ(got, text.substr(0, 8000));
}

TEST(CrashReportScrub, BrokenUtf8IsRepairedBeforeItLeaves) {
  Reporter r = scrubber({});
  EXPECT_EQ(r.scrub_text("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

struct Captured {
  std::mutex mu;
  std::vector<Outgoing> sent;
  Sender sender() {
    return [this](Outgoing o) {
      std::lock_guard lock(mu);
      sent.push_back(std::move(o));
    };
  }
  size_t size() {
    std::lock_guard lock(mu);
    return sent.size();
  }
};

TEST(CrashReportSendReport, EachDistinctReportOnceAndAtMostTwentyPerRun) {
  Captured got;
  Reporter r(Address{"https://r.example.com/api/1/envelope/", "key"}, true, {}, got.sender());
  r.send_report("error", "agent", "stopped");
  r.send_report("error", "agent", "stopped");
  EXPECT_EQ(got.size(), 1u);
  r.send_report("fatal", "agent", "stopped");  // another level is another report
  EXPECT_EQ(got.size(), 2u);
  for (int i = 0; i < 25; ++i) r.send_report("error", "place", "message " + std::to_string(i));
  EXPECT_EQ(got.size(), 20u);
}

TEST(CrashReportSendReport, NothingWhileSwitchedOffAndTheSameReportAfterSwitchingOn) {
  Captured got;
  Reporter r(Address{"https://r.example.com/api/1/envelope/", "key"}, false, {}, got.sender());
  r.send_report("error", "agent", "stopped");
  EXPECT_EQ(got.size(), 0u);
  EXPECT_FALSE(r.set_reports_enabled(true));
  r.send_report("error", "agent", "stopped");
  r.send_report("error", "agent", "stopped");
  EXPECT_EQ(got.size(), 1u);
}

TEST(CrashReportSendReport, TheEnvelopeStatesTheEventsByteLengthAndEndsWithoutALineFeed) {
  Captured got;
  Reporter r(Address{"https://r.example.com/api/1/envelope/", "pub"}, true, private_words(std::nullopt, "Ada-Box", "Ada-Box"),
             got.sender());
  r.send_report("error", "on Ada-Box", "bearer xyz — naïve ✓");
  ASSERT_EQ(got.size(), 1u);
  const Outgoing& o = got.sent[0];
  EXPECT_EQ(o.endpoint, "https://r.example.com/api/1/envelope/");
  EXPECT_EQ(o.auth, "Sentry sentry_version=7, sentry_client=corvella-desktop/0.2.0, sentry_key=pub");

  size_t first = o.envelope.find('\n');
  size_t second = o.envelope.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos);
  std::string event_text = o.envelope.substr(second + 1);
  EXPECT_EQ(event_text.find('\n'), std::string::npos);
  json header = json::parse(o.envelope.substr(0, first));
  json item = json::parse(o.envelope.substr(first + 1, second - first - 1));
  EXPECT_EQ(o.envelope.substr(first + 1, second - first - 1),
            "{\"length\":" + std::to_string(event_text.size()) + ",\"type\":\"event\"}");
  json event = json::parse(event_text);
  EXPECT_EQ(header, (json{{"event_id", event["event_id"]}}));
  std::string id = event["event_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["where"], "on [private]");
  EXPECT_EQ(event["message"], (json{{"formatted", "on [private]: [token] [token] — naïve ✓"}}));
  EXPECT_EQ(event["tags"], (json{{"arch", "x86_64"}, {"os", "linux"}}));
  EXPECT_EQ(event["release"], "0.2.0");
  EXPECT_EQ(event["logger"], "corvella-desktop");
  EXPECT_EQ(event["platform"], "other");
  EXPECT_EQ(event["server_name"], "desktop");
  EXPECT_TRUE(event["timestamp"].is_number_unsigned());
  // Keys in ascending byte order, written compactly.
  EXPECT_EQ(event_text.rfind("{\"event_id\":", 0), 0u);
  EXPECT_NE(event_text.find("\"tags\":{\"arch\":\"x86_64\",\"os\":\"linux\"},\"timestamp\":"), std::string::npos);
  EXPECT_EQ(event.dump(), event_text);  // nlohmann keeps keys sorted, so the texts agree only in order
}

TEST(CrashReportEventId, SipHashRoundsAgreeWithTheReferenceVectors) {
  // The published SipHash-2-4 vectors (key 00..0f, messages 00, 00 01, ...) check the rounds that
  // SipHash-1-3 shares.
  const uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  std::string message;
  EXPECT_EQ(siphash(k0, k1, message, 2, 4), 0x726fdb47dd0e0e31ull);
  message += '\0';
  EXPECT_EQ(siphash(k0, k1, message, 2, 4), 0x74f839c593dc67fdull);
  message = std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8);
  EXPECT_EQ(siphash(k0, k1, message, 2, 4), 0x93f5f5799a932462ull);
  // Two halves of one time differ, and so do two ids of one time.
  EXPECT_NE(event_id_half(1, 1), event_id_half(1, 2));
  EXPECT_NE(event_id_half(1, 1), event_id_half(1, 1));
}

TEST(CrashReportSendReport, GoesOutFromADetachedThreadToTheSink) {
  corvella_testing::ServiceDouble server;
  corvella_testing::ReportSink sink(server, "5");
  auto address = report_address(sink.dsn("pubkey"));
  ASSERT_TRUE(address);
  auto r = std::make_shared<Reporter>(*address, true, std::vector<std::string>{});
  std::thread(report_on_thread, r, "agent", "the agent keeps stopping, or could not be started").join();
  ASSERT_TRUE(server.wait_for_requests(sink.path(), 1));
  auto envelopes = sink.envelopes();
  for (int i = 0; envelopes.empty() && i < 1000; ++i) {  // the sink stores it once its handler ran
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    envelopes = sink.envelopes();
  }
  ASSERT_EQ(envelopes.size(), 1u);
  const auto& e = envelopes[0];
  EXPECT_EQ(e.problem, "");
  EXPECT_EQ(e.request.header("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(e.request.header("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=corvella-desktop/0.2.0, sentry_key=pubkey");
  EXPECT_EQ(e.request.header("user-agent"), "");
  ASSERT_EQ(e.items.size(), 1u);
  EXPECT_EQ(e.items[0].event["level"], "error");
  EXPECT_EQ(e.items[0].event["where"], "agent");
}

TEST(CrashReportSendReport, AnUnreachableEndpointIsDroppedQuietly) {
  uint16_t port;
  {
    corvella_testing::ServiceDouble closed;
    port = closed.port();
  }
  auto address = report_address("http://k@127.0.0.1:" + std::to_string(port) + "/1");
  ASSERT_TRUE(address);
  post_envelope(Outgoing{address->endpoint, auth_header("k"), "x"});  // returns; nothing thrown
}

TEST(CrashReportOpenReporter, FollowsTheAddressAndTheSavedSwitch) {
  ::setenv("CORVELLA_SENTRY_DSN", " off ", 1);
  EXPECT_EQ(open_reporter(false, {}), nullptr);
  ::setenv("CORVELLA_SENTRY_DSN", "https://key@r.example.com/3", 1);
  auto on = open_reporter(false, {"/home/ada"});
  ASSERT_NE(on, nullptr);
  EXPECT_TRUE(on->enabled());
  EXPECT_EQ(on->endpoint(), "https://r.example.com/api/3/envelope/");
  EXPECT_EQ(on->words(), std::vector<std::string>{"/home/ada"});
  auto off = open_reporter(true, {});
  ASSERT_NE(off, nullptr);
  EXPECT_FALSE(off->enabled());
  ::unsetenv("CORVELLA_SENTRY_DSN");
  EXPECT_EQ(open_reporter(false, {}), nullptr);
}

TEST(CrashReportPanicPlace, ShortensTheSourcePath) {
  struct Case {
    std::optional<std::string> file;
    uint32_t line;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, 0, "unknown"},
      {"C:\\work\\corvella\\desktop\\src\\lib\\shell.cpp", 12, "src/lib/shell.cpp:12"},
      {"/build/_deps/json-src/include/nlohmann/json.hpp", 7, "include/nlohmann/json.hpp:7"},
      {"/build/_deps/json-src", 7, ":7"},
      {"/usr/include/c++/12/bits/stl_vector.h", 1125, "/usr/include/c++/12/bits/stl_vector.h:1125"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(panic_place(lib::Panic{std::nullopt, c.file, c.line}), c.want);
  }
}

TEST(CrashReportPanicHook, ReportsAsFatalAndThenRunsThePreviousHook) {
  Captured got;
  auto r = std::make_shared<Reporter>(Address{"https://r.example.com/api/1/envelope/", "k"}, true,
                                      std::vector<std::string>{}, got.sender());
  std::vector<std::string> previous_saw;
  lib::set_panic_hook([&](const lib::Panic& p) { previous_saw.push_back(p.message.value_or("none")); });
  install_panic_hook(r);

  lib::raise_panic(lib::Panic{});  // a payload that is not a text
  ASSERT_EQ(got.size(), 1u);
  json event = json::parse(got.sent[0].envelope.substr(got.sent[0].envelope.rfind('\n') + 1));
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["message"]["formatted"], "unknown: a crash with no message");
  EXPECT_EQ(previous_saw, std::vector<std::string>{"none"});

  // A task that throws is a panic too; the same report twice is sent once, the previous hook runs
  // both times.
  std::promise<void> seen;
  auto seen_future = seen.get_future();
  lib::set_panic_hook([&, hook = lib::current_panic_hook()](const lib::Panic& p) {
    hook(p);
    seen.set_value();
  });
  {
    lib::TaskPool pool;
    pool.spawn([] { throw std::runtime_error("disk full"); });
    seen_future.wait();
  }
  lib::set_panic_hook(nullptr);
  ASSERT_EQ(got.size(), 2u);
  json second = json::parse(got.sent[1].envelope.substr(got.sent[1].envelope.rfind('\n') + 1));
  EXPECT_EQ(second["message"]["formatted"], "unknown: disk full");
  EXPECT_EQ(previous_saw, (std::vector<std::string>{"none", "disk full"}));
}

}  // namespace
}  // namespace corvella_desktop::report
