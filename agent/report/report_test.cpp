#include "agent/report/report.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "testing/double/double.h"
#include "testing/double/report_sink.h"

using namespace corvella_agent;
using corvella_testing::Envelope;
using corvella_testing::ReportSink;
using corvella_testing::ServiceDouble;

namespace {

const std::string kToken = "dtok_5f1c9a77e2b04d3c";  // a device token as the reporter gets it

std::shared_ptr<report::Reporter> make(const std::string& dsn,
                                       std::map<std::string, std::string> tags = {{"device_id", "dev-1"}},
                                       std::vector<std::string> secrets = {kToken}) {
  auto r = report::Reporter::New(dsn, "0.7.0", std::move(tags), std::move(secrets));
  EXPECT_TRUE(r) << r.error().text;
  return r ? *r : nullptr;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST(Report, AddressFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string want;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"off", ""},
      {"https://k@sentry.example/7", "https://k@sentry.example/7"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) ::setenv("CORVELLA_SENTRY_DSN", c.value, 1);
    else ::unsetenv("CORVELLA_SENTRY_DSN");
    EXPECT_EQ(report::address_from_environment(), c.want);
  }
  ::unsetenv("CORVELLA_SENTRY_DSN");
}

TEST(Report, DsnGivesEndpointAndKey) {
  const std::string not_dsn = "the error-report address is not a DSN";
  const std::string not_https = "the error-report address must be https";
  struct Case {
    std::string dsn, endpoint, key, error;
  } cases[] = {
      {"https://pk1@o9.ingest.example.com/42", "https://o9.ingest.example.com/api/42/envelope/", "pk1", ""},
      {"https://pk1:unused@reports.example:8443//42//", "https://reports.example:8443/api/42/envelope/", "pk1", ""},
      {"https://pk1@reports.example/team/42/", "https://reports.example/api/team/42/envelope/", "pk1", ""},
      {"http://pk1@127.0.0.1:9000/5", "http://127.0.0.1:9000/api/5/envelope/", "pk1", ""},
      {"http://pk1@localhost/5", "http://localhost/api/5/envelope/", "pk1", ""},
      {"https://reports.example/42", "", "", not_dsn},
      {"https://pk1@reports.example/", "", "", not_dsn},
      {"https://pk1@reports.example///", "", "", not_dsn},
      {"https://pk1@reports.example", "", "", not_dsn},
      {"pk1@reports.example/42", "", "", not_dsn},
      {"not an address", "", "", not_dsn},
      {"http://pk1@reports.example/42", "", "", not_https},
      {"http://pk1@127.0.0.2/42", "", "", not_https},
      {"ftp://pk1@reports.example/42", "", "", not_https},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto r = report::Reporter::New(c.dsn, "0.7.0", {}, {});
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->endpoint(), c.endpoint);
    EXPECT_EQ((*r)->key(), c.key);
  }
  auto off = report::Reporter::New("", "0.7.0", {}, {});
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);  // no address: reports are off, and that is no error
}

TEST(Report, ScrubReplacesSecretsAndCutsOnACharacter) {
  auto r = make("https://pk@reports.example/1", {}, {kToken, "short12", "second-secret"});
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", smile = "\xf0\x9f\x99\x82";
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"token", "GET /x?token=" + kToken + " failed", "GET /x?token=[removed] failed"},
      {"every occurrence and every secret", kToken + kToken + " second-secret",
       "[removed][removed] [removed]"},
      {"seven bytes are no secret", "pw short12", "pw short12"},
      {"long text", std::string(5000, 'x'), std::string(4000, 'x')},
      {"cut after a two-byte character", std::string(3998, 'a') + e_acute + "zz",
       std::string(3998, 'a') + e_acute},
      {"cut inside a two-byte character", std::string(3999, 'a') + e_acute, std::string(3999, 'a')},
      {"cut inside a three-byte character", std::string(3998, 'a') + euro, std::string(3998, 'a')},
      {"cut inside a four-byte character", std::string(3997, 'a') + smile, std::string(3997, 'a')},
      {"replacement counts toward the cut", std::string(3995, 'a') + kToken,
       std::string(3995, 'a') + "[remo"},
      {"bytes that are not UTF-8 count as their replacement", std::string(4000, '\xff'),
       [] {
         std::string s;
         for (int i = 0; i < 1333; ++i) s += "\xef\xbf\xbd";
         return s;
       }()},
      {"a stray byte before the cut", "\xff" + std::string(3999, 'a'),
       "\xef\xbf\xbd" + std::string(3997, 'a')},
      {"a character that is cut off at the end of the text", "ab\xe2\x82", "ab\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r->scrub(c.in), c.want);
  }
}

// Checks the bytes that the protocol fixes, for one report, and gives the event.
nlohmann::json check_envelope(const Envelope& e, const std::string& level, const std::string& message,
                              const std::optional<std::string>& stack_must_hold = {}) {
  EXPECT_EQ(e.problem, "");
  EXPECT_EQ(e.request.header("content-type"), "application/x-sentry-envelope");
  EXPECT_EQ(e.request.header("x-sentry-auth"),
            "Sentry sentry_version=7, sentry_client=corvella-agent/0.7.0, sentry_key=pk1");
  const std::string& body = e.request.body;
  EXPECT_FALSE(body.ends_with("\n"));
  size_t first = body.find('\n'), second = body.find('\n', first + 1);
  if (second == std::string::npos) {
    ADD_FAILURE() << "not three lines: " << body;
    return {};
  }
  const std::string line1 = body.substr(0, first), line2 = body.substr(first + 1, second - first - 1),
                    event = body.substr(second + 1);
  std::smatch m;
  if (!std::regex_match(line1, m, std::regex(R"re(\{"event_id":"([0-9a-f]{32})","sent_at":"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"\})re"))) {
    ADD_FAILURE() << "not the envelope header: " << line1;
    return {};
  }
  const std::string id = m[1], when = m[2];
  EXPECT_EQ(line2, "{\"length\":" + std::to_string(event.size()) + ",\"type\":\"event\"}");

  nlohmann::json want = {
      {"event_id", id},
      {"level", level},
      {"logger", "corvella-agent"},
      {"message", {{"formatted", message}}},
      {"platform", "native"},
      {"release", "0.7.0"},
      {"server_name", "agent"},
      {"tags", {{"arch", "amd64"}, {"device_id", "dev-1"}, {"os", "linux"}, {"where", "job"}}},
      {"timestamp", when},
  };
  auto got = nlohmann::json::parse(event);
  if (stack_must_hold) {
    EXPECT_TRUE(got.contains("extra"));
    std::string stack = got["extra"].value("stack", "");
    EXPECT_NE(stack.find(*stack_must_hold), std::string::npos) << stack;
    want["extra"] = {{"stack", stack}};
  }
  // Compact, keys in ascending order: the text itself is compared, not only its meaning.
  EXPECT_EQ(event, want.dump());
  return got;
}

TEST(Report, ErrorReportIsTheEnvelopeWithSecretsRemoved) {
  ServiceDouble d;
  ReportSink sink(d, "42");
  auto r = make(sink.dsn("pk1"));
  r->Error("job", common::Error("could not fetch https://x/files?token=" + kToken));
  auto got = sink.envelopes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request.path, "/api/42/envelope/");
  auto event = check_envelope(got[0], "error", "job: could not fetch https://x/files?token=[removed]");
  EXPECT_FALSE(event.contains("extra"));
  EXPECT_EQ(got[0].request.body.find(kToken), std::string::npos);
}

TEST(Report, TagsAreScrubbedAndMayReplaceBuiltIns) {
  ServiceDouble d;
  ReportSink sink(d, "42");
  auto r = make(sink.dsn("pk1"), {{"device_id", "dev-1"}, {"os", "debian " + kToken}});
  r->Error("volume", common::Error("gone"));
  auto got = sink.envelopes();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].items.size(), 1u);
  auto tags = got[0].items[0].event["tags"];
  EXPECT_EQ(tags, nlohmann::json({{"arch", "amd64"}, {"device_id", "dev-1"}, {"os", "debian [removed]"},
                                  {"where", "volume"}}));
}

}  // namespace

// Where the fault of the crash test happens: its name must show in the report's stack.
[[gnu::noinline]] int corvella_fault_site_for_the_crash_report(int n) {
  if (n > 0) throw std::runtime_error("index out of range " + kToken);
  return n;
}

namespace {

TEST(Report, CrashIsReportedAndGoesOn) {
  ServiceDouble d;
  ReportSink sink(d, "42");
  auto r = make(sink.dsn("pk1"));
  // The stack is the one of the throw, not of the catch, and its frames carry names.
  EXPECT_THROW(report::Recover(r.get(), "job", [] { return corvella_fault_site_for_the_crash_report(1); }),
               std::runtime_error);
  auto got = sink.envelopes();
  ASSERT_EQ(got.size(), 1u);
  check_envelope(got[0], "fatal", "job: index out of range [removed]", "corvella_fault_site_for_the_crash_report");

  // No fault: the task's value comes back and nothing is sent; no reporter: the fault goes on.
  EXPECT_EQ(report::Recover(r.get(), "job", [] { return 7; }), 7);
  EXPECT_THROW(report::Recover(nullptr, "job", [] { throw std::logic_error("x"); }), std::logic_error);
  EXPECT_EQ(sink.envelopes().size(), 1u);
}

TEST(Report, CutMessageStaysSendable) {
  ServiceDouble d;
  ReportSink sink(d, "42");
  auto r = make(sink.dsn("pk1"));
  // "job: ", the stray byte (sent as the three bytes of U+FFFD) and the m's make 3999 bytes, so
  // the 4000-byte cut lands inside the first two-byte character; the stray byte must not spoil
  // the report nor push the text over its limit.
  std::string message = "\xff" + std::string(3991, 'm') + "\xc3\xa9\xc3\xa9" + std::string(1000, 'n');
  r->Error("job", common::Error(message));
  auto got = sink.envelopes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].problem, "");
  ASSERT_EQ(got[0].items.size(), 1u);
  std::string formatted = got[0].items[0].event["message"]["formatted"];
  EXPECT_TRUE(valid_utf8(formatted));
  EXPECT_EQ(formatted.size(), 3999u);
  EXPECT_TRUE(formatted == "job: \xef\xbf\xbd" + std::string(3991, 'm'));
}

TEST(Report, TwentyReportsARunWhateverBecameOfThem) {
  ServiceDouble d;
  ReportSink failing(d, "500", 500);
  auto r = make(failing.dsn("pk1"));
  for (int i = 0; i < 25; ++i) r->Error("job", common::Error("failure " + std::to_string(i)));
  auto got = failing.envelopes();
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.back().items.at(0).event["message"]["formatted"], "job: failure 19");

  // Deliveries that never arrive count as well, and never fail the caller.
  ServiceDouble gone_soon;
  std::string dead = "http://pk1@127.0.0.1:" + std::to_string(gone_soon.port()) + "/1";
  gone_soon.route("POST", "/api/1/envelope/", [](const corvella_testing::HttpRequest&) {
    corvella_testing::HttpResponse res;
    res.drop = true;  // closes without an answer
    return res;
  });
  auto r2 = make(dead);
  for (int i = 0; i < 20; ++i) r2->Error("job", common::Error("lost"));
  ReportSink late(gone_soon, "1");  // the endpoint answers from now on
  r2->Error("job", common::Error("the 21st"));
  EXPECT_TRUE(late.envelopes().empty());
  EXPECT_EQ(gone_soon.requests_to("/api/1/envelope/").size(), 20u);
}

}  // namespace
