// Ordered volume deletions: verified, carried out and confirmed to the service double.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/common/files.h"
#include "agent/guard/ground.h"
#include "agent/guard/testsupport.h"
#include "agent/jobrun/jobrun.h"
#include "testing/double/device_jobs.h"
#include "testing/signer/signer.h"

namespace fs = std::filesystem;
using namespace corvella_agent;
using namespace std::chrono_literals;
using corvella_testing::HttpResponse;
using corvella_testing::JobHost;
using corvella_testing::ServiceDouble;
using corvella_testing::Signer;
namespace gt = corvella_agent::guard::testing;

namespace {

const std::string kToken = "devtok-5e6f7a8b9c0d";
const std::string kVolA = "0b7c2f4e-1a2b-4c3d-8e9f-001122334455";
const std::string kVolB = "9d8c7b6a-5f4e-4d3c-9b2a-aabbccddeeff";

class VolumeDeletion : public ::testing::Test {
 protected:
  void SetUp() override {
    runner.Server = d.base_url();
    runner.DeviceID = "dev-1";
    runner.Token = kToken;
    runner.SetServerKey(signer.public_key_hex());
    runner.Times.retry_step = 1ms;
    runner.Logf = [this](std::string_view line) { logs.emplace_back(line); };
  }

  std::string order(const std::string& volume, int64_t expires_in = 600,
                    const std::string& kind = "volume_delete") {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::json o = {{"v", 1},          {"order", kind},          {"device_id", "dev-1"},
                        {"issued_at", now}, {"expires_at", now + expires_in}, {"volume_id", volume}};
    return signer.envelope(o.dump());
  }
  // Makes the volume's image file as a made, unmounted volume has it.
  void make_volume(const std::string& id) {
    fs::create_directories(fs::path(guard::volumeFile(id)).parent_path());
    std::ofstream(guard::volumeFile(id)) << "ext4 image";
  }
  std::vector<std::string> bodies(const std::string& id) {
    std::vector<std::string> out;
    for (auto& r : d.requests_to(JobHost::volume_path(id))) out.push_back(r.body);
    return out;
  }

  gt::TempDir volumes{"volumes"};
  gt::ScopedEnv volumes_dir{"CORVELLA_VOLUMES_DIR", volumes.path()};
  ServiceDouble d;
  JobHost host{d, kToken};
  Signer signer;
  jobrun::Runner runner;
  std::vector<std::string> logs;
};

TEST_F(VolumeDeletion, DeletedAndConfirmedWithWhetherItExisted) {
  make_volume(kVolA);
  runner.VolumeDelete(common::Context::background(), kVolA, order(kVolA));
  EXPECT_FALSE(common::exists(guard::volumeFile(kVolA)));
  EXPECT_EQ(bodies(kVolA), (std::vector<std::string>{R"({"existed":true})"}));
  EXPECT_EQ(d.requests_to(JobHost::volume_path(kVolA))[0].header("authorization"), "Bearer " + kToken);

  // Asked again (the first confirmation got lost): nothing is left, and that is confirmed too.
  runner.VolumeDelete(common::Context::background(), kVolA, order(kVolA));
  EXPECT_EQ(bodies(kVolA), (std::vector<std::string>{R"({"existed":true})", R"({"existed":false})"}));
  EXPECT_EQ(logs, (std::vector<std::string>{"volume " + kVolA + " is deleted and confirmed",
                                            "volume " + kVolA + " is deleted and confirmed"}));
}

TEST_F(VolumeDeletion, RefusedOrdersDeleteNothing) {
  const std::string refused = "an order to delete a volume was refused: ";
  struct Case {
    std::string name, event_volume, envelope, key, want;
  } cases[] = {
      {"another volume's order", kVolB, order(kVolA), signer.public_key_hex(),
       refused + "it is for something else"},
      {"expired", kVolB, order(kVolB, -1), signer.public_key_hex(), refused + "manifest has expired"},
      {"another key", kVolB, order(kVolB), Signer().public_key_hex(),
       refused + "manifest is not signed by the server"},
      {"signed but not an order", kVolB, signer.envelope("not json"), signer.public_key_hex(),
       refused + "manifest is malformed"},
      {"no key", kVolB, order(kVolB), "",
       "a volume deletion was ordered, but this agent does not hold the server's signing key; enroll again"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_volume(kVolB);
    runner.SetServerKey(c.key);
    logs.clear();
    runner.VolumeDelete(common::Context::background(), c.event_volume, c.envelope);
    EXPECT_EQ(logs, std::vector<std::string>{c.want});
    EXPECT_TRUE(common::exists(guard::volumeFile(kVolB)));
  }
  EXPECT_TRUE(d.requests().empty());
}

TEST_F(VolumeDeletion, UnconfirmedDeletionIsLogged) {
  make_volume(kVolA);
  d.script("POST", JobHost::volume_path(kVolA), {HttpResponse::json(404, "{}")});
  runner.VolumeDelete(common::Context::background(), kVolA, order(kVolA));
  EXPECT_FALSE(common::exists(guard::volumeFile(kVolA)));
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "volume " + kVolA +
                      " is deleted, but the server could not be told (it will ask again): the server "
                      "does not expect this volume to be deleted by this machine"}));
  d.script("POST", JobHost::volume_path(kVolA), {HttpResponse::json(500, "{}")});
  d.clear_log();
  logs.clear();
  runner.VolumeDelete(common::Context::background(), kVolA, order(kVolA));
  EXPECT_EQ(d.requests_to(JobHost::volume_path(kVolA)).size(), 3u);
  EXPECT_EQ(logs.back(), "volume " + kVolA +
                             " is deleted, but the server could not be told (it will ask again): the "
                             "server answered 500");
}

TEST_F(VolumeDeletion, VolumeInUseIsNeitherDeletedNorConfirmed) {
  if (auto why = gt::MountUnavailable()) GTEST_SKIP() << "volumes need loop mounts: " << *why;
  auto held = guard::AcquireVolume(common::Context::background(), kVolA, "scratch", 8);
  ASSERT_TRUE(held) << held.error().text;
  runner.VolumeDelete(common::Context::background(), kVolA, order(kVolA));
  EXPECT_EQ(logs, (std::vector<std::string>{"volume " + kVolA +
                                            " could not be deleted, so it is not confirmed: the volume is in use"}));
  EXPECT_TRUE(bodies(kVolA).empty());
  held->release();
  runner.VolumeDelete(common::Context::background(), kVolA, order(kVolA));
  EXPECT_EQ(bodies(kVolA), (std::vector<std::string>{R"({"existed":true})"}));
}

}  // namespace
