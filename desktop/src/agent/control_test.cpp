#include "desktop/src/agent/control.h"

#include <gtest/gtest.h>

#include "desktop/src/agent/agent.h"
#include "desktop/src/agent/test_support.h"
#include "testing/double/double.h"

namespace corvella_desktop::agent {
namespace {

using namespace std::chrono_literals;
using corvella_testing::HttpRequest;
using corvella_testing::HttpResponse;
using corvella_testing::ServiceDouble;
using testing::Scratch;
namespace fs = std::filesystem;

constexpr const char* status_body =
    R"({"version":"0.2.0","device_id":"dev-1","name":"box","server":"http://s","connected":true,"paused":true,"can_run_jobs":false,"models":{"hosted":[]}})";

class ControlCallTest : public ::testing::Test {
 protected:
  std::string address() const { return "127.0.0.1:" + std::to_string(control.port()); }
  Scratch s;
  ServiceDouble control;
};

TEST_F(ControlCallTest, SendsTheKeyToTheAnnouncedAddressAndReadsTheStatus) {
  for (const char* route : {"/v1/status", "/v1/pause", "/v1/resume"})
    control.route("*", route, [](const HttpRequest&) { return HttpResponse::json(200, std::string(status_body) + "\n"); });
  s.write_control(address(), "k3y");
  auto agent = s.agent("unused");

  auto status = agent_control_call(*agent, "GET", status_path);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->device_id, "dev-1");
  EXPECT_TRUE(status->paused);
  EXPECT_EQ(status->models.text, R"({"hosted":[]})");
  ASSERT_TRUE(agent_control_call(*agent, "POST", pause_path));
  ASSERT_TRUE(agent_control_call(*agent, "POST", resume_path));

  auto requests = control.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::pair<const char*, const char*> expected[] = {
      {"GET", "/v1/status"}, {"POST", "/v1/pause"}, {"POST", "/v1/resume"}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, expected[i].first);
    EXPECT_EQ(r.path, expected[i].second);
    EXPECT_EQ(r.header("authorization"), "Bearer k3y");
    EXPECT_EQ(r.header("host"), address());
    EXPECT_EQ(r.header("origin"), "");
    EXPECT_EQ(r.header("user-agent"), "");
    EXPECT_EQ(r.header("content-type"), "");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ControlCallTest, ControlFilesThatLeadNowhere) {
  control.route("GET", "/v1/status", [](const HttpRequest&) { return HttpResponse::json(200, status_body); });
  const std::string port = std::to_string(control.port());
  const std::string cases[] = {
      R"({"address": "localhost:)" + port + R"(", "token": "k"})",
      R"({"address": "127.0.0.2:)" + port + R"(", "token": "k"})",
      R"({"address": " 127.0.0.1:)" + port + R"(", "token": "k"})",
      // More than a port after the loopback address: the key would go elsewhere.
      R"({"address": "127.0.0.1:1@127.0.0.1:)" + port + R"(", "token": "k"})",
      R"({"address": "127.0.0.1:)" + port + R"(/x", "token": "k"})",
      R"({"address": "127.0.0.1:)" + port + R"(#", "token": "k"})",
      R"({"address": "127.0.0.1:0)" + port + R"(", "token": "k"})",
      R"({"address": "127.0.0.1:+)" + port + R"(", "token": "k"})",
      R"({"address": "127.0.0.1:", "token": "k"})",
      R"({"address": "127.0.0.1:0", "token": "k"})",
      R"({"address": "127.0.0.1:65536", "token": "k"})",
      R"({"address": "127.0.0.1:)" + port + R"(", "token": 5})",
      R"({"address": "127.0.0.1:)" + port + R"("})",
      R"({"address": "127.0.0.1:)" + port + R"(", "token": "k", "token": "k"})",
      R"({"address": "127.0.0.1:)" + port + R"(", "token": "k"} x)",
      "{\"address\": \"127.0.0.1:" + port + "\", \"token\": \"k\xff\"}",
      "",
  };
  auto agent = s.agent("unused");
  EXPECT_FALSE(agent_control_call(*agent, "GET", status_path));  // no control.json at all
  for (const auto& text : cases) {
    fs::create_directories(s.folder);
    std::ofstream(s.folder / "control.json", std::ios::binary | std::ios::trunc) << text;
    EXPECT_FALSE(agent_control_call(*agent, "GET", status_path)) << text;
  }
  EXPECT_TRUE(control.requests().empty());
}

TEST_F(ControlCallTest, AnswersThatAreNotAStatus) {
  struct Case {
    HttpResponse reply;
    bool answer;
  };
  auto with = [](std::string body) { return HttpResponse::json(200, std::move(body)); };
  const Case cases[] = {
      {with(R"({"version":"v","device_id":"d","name":"n","server":"s","connected":false,"paused":false,"can_run_jobs":false})"),
       true},
      {with(R"({"version":"v","device_id":null,"name":"n","server":"s","connected":false,"paused":false,"can_run_jobs":false})"),
       false},
      {with(R"({"version":"v","name":"n","server":"s","connected":false,"paused":false,"can_run_jobs":false})"), false},
      {with(std::string(status_body) + " \r\n\t"), true},
      {with(std::string(status_body) + "\nx"), false},
      {HttpResponse::json(401, R"({"error":"unauthorized"})"), false},
      {HttpResponse::json(500, status_body), false},
      {HttpResponse::json(204, ""), false},
  };
  s.write_control(address());
  auto agent = s.agent("unused");
  for (const auto& c : cases) {
    control.route("GET", "/v1/status", [&](const HttpRequest&) { return c.reply; });
    auto status = agent_control_call(*agent, "GET", status_path);
    EXPECT_EQ(status.has_value(), c.answer) << c.reply.status << " " << c.reply.body;
    if (status && c.reply.body.find("models") == std::string::npos) {
      EXPECT_TRUE(status->models.is_null());
    }
  }
}

TEST_F(ControlCallTest, ABodyCutShortIsNoAnswer) {
  auto reply = HttpResponse::json(200, status_body);
  reply.cut_body_after = 20;
  control.route("GET", "/v1/status", [&](const HttpRequest&) { return reply; });
  s.write_control(address());
  EXPECT_FALSE(agent_control_call(*s.agent("unused"), "GET", status_path));
}

TEST_F(ControlCallTest, NobodyListeningOrNobodyAnswering) {
  // A port where nothing listens: refused at once.
  {
    ServiceDouble gone;
    s.write_control("127.0.0.1:" + std::to_string(gone.port()));
  }
  auto agent = s.agent("unused", 400ms);
  EXPECT_FALSE(agent_control_call(*agent, "GET", status_path));

  // A listener that never answers: the client's limit ends the call.
  auto stall = HttpResponse::json(200, status_body);
  stall.delay_before_headers = 1500ms;
  control.route("GET", "/v1/status", [stall](const HttpRequest&) { return stall; });
  s.write_control(address());
  EXPECT_FALSE(agent_control_call(*agent, "GET", status_path));
}

}  // namespace
}  // namespace corvella_desktop::agent
