#include "agent/guard/manifest.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/guard/json.h"
#include "testing/signer/signer.h"

namespace corvella_agent::guard {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int64_t kNow = 1'800'000'000;
const std::string kDevice = "dev-7";
const std::string kHashA = std::string(64, 'a');
const std::string kUUID1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUUID2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

Clock::time_point at(int64_t s) { return Clock::time_point(std::chrono::seconds(s)); }

json base_manifest() {
  return {{"v", 1},
          {"job_id", "job-1"},
          {"lease_id", "lease-1"},
          {"device_id", kDevice},
          {"issued_at", kNow - 10},
          {"expires_at", kNow + 60},
          {"entry", "main.py"},
          {"files", json::array({{{"name", "main.py"}, {"sha256", kHashA}, {"size", 10}}})},
          {"data", json::array()},
          {"screening", {{"verdict", "pass"}, {"rules_version", "r1"}, {"model_version", "m1"}}},
          {"limits", {{"max_seconds", 60}, {"mem_mb", 512}, {"network", false}}}};
}

json v2_container() {
  json m = base_manifest();
  m["v"] = 2;
  m["isolation"] = "container";
  m["image"] = {{"reference", "registry.example:5000/team/img"}, {"digest", "sha256:" + kHashA}};
  m["volumes"] = json::array({{{"id", kUUID1}, {"name", "cache"}, {"size_mb", 100}}});
  m["limits"]["cpu_cores"] = 2;
  m["limits"]["disk_mb"] = 64;
  return m;
}

class VerifyTest : public ::testing::Test {
 protected:
  corvella_testing::Signer signer;
  corvella_testing::Signer other;
};

struct ManifestCase {
  std::string name;
  std::function<json()> doc;
  std::string want;  // empty: accepted; else the exact error text
};

TEST_F(VerifyTest, ManifestTable) {
  auto with = [](std::function<void(json&)> f) {
    return [f] {
      json m = base_manifest();
      f(m);
      return m;
    };
  };
  auto v2 = [](std::function<void(json&)> f) {
    return [f] {
      json m = v2_container();
      f(m);
      return m;
    };
  };
  const std::string refused(kNotAllowed);
  std::vector<ManifestCase> cases = {
      {"valid version 1", with([](json&) {}), ""},
      {"valid version 2 container with volumes", v2([](json&) {}), ""},
      {"version 3", with([](json& m) { m["v"] = 3; }), "manifest is malformed"},
      {"version 0", with([](json& m) { m.erase("v"); }), "manifest is malformed"},
      {"number where text belongs", with([](json& m) { m["job_id"] = 5; }), "manifest is malformed"},
      {"fraction where an integer belongs", with([](json& m) { m["limits"]["mem_mb"] = 1.5; }),
       "manifest is malformed"},
      {"expires now", with([](json& m) { m["expires_at"] = kNow; }), "manifest has expired"},
      {"expires a second later", with([](json& m) { m["expires_at"] = kNow + 1; }), ""},
      {"device in upper case", with([](json& m) { m["device_id"] = "DEV-7"; }),
       "manifest is for another device"},
      {"expired and for another device", with([](json& m) {
         m["device_id"] = "dev-8";
         m["expires_at"] = kNow - 1;
       }),
       "manifest has expired"},
      {"verdict Pass", with([](json& m) { m["screening"]["verdict"] = "Pass"; }),
       "code has not passed screening"},
      {"verdict approved", with([](json& m) { m["screening"]["verdict"] = "approved"; }), ""},
      {"no screening", with([](json& m) { m.erase("screening"); }), "code has not passed screening"},
      {"no files", with([](json& m) { m["files"] = json::array(); }), refused},
      {"no time limit", with([](json& m) { m["limits"]["max_seconds"] = 0; }), refused},
      {"no memory limit", with([](json& m) { m["limits"]["mem_mb"] = 0; }), refused},
      {"file of size 0", with([](json& m) { m["files"][0]["size"] = 0; }), ""},
      {"file of negative size", with([](json& m) { m["files"][0]["size"] = -1; }), refused},
      {"digest in upper case", with([](json& m) { m["files"][0]["sha256"] = std::string(64, 'A'); }),
       refused},
      {"file name of 81 characters", with([](json& m) {
         m["files"][0]["name"] = std::string(81, 'f');
         m["entry"] = std::string(81, 'f');
       }),
       ""},
      {"file name of 82 characters", with([](json& m) {
         m["files"][0]["name"] = std::string(82, 'f');
         m["entry"] = std::string(82, 'f');
       }),
       refused},
      {"file name with a slash", with([](json& m) {
         m["files"][0]["name"] = "a/b";
         m["entry"] = "a/b";
       }),
       refused},
      {"file name starting with a dot", with([](json& m) {
         m["files"][0]["name"] = ".x";
         m["entry"] = ".x";
       }),
       refused},
      {"entry not listed", with([](json& m) { m["entry"] = "other.py"; }), refused},
      {"same file twice", with([](json& m) { m["files"].push_back(m["files"][0]); }), refused},
      {"data file of size 0", with([](json& m) {
         m["data"] = json::array({{{"path", "set/a.bin"}, {"sha256", kHashA}, {"size", 0}}});
       }),
       refused},
      {"data file", with([](json& m) {
         m["data"] = json::array({{{"path", "set/a.bin"}, {"sha256", kHashA}, {"size", 1}}});
       }),
       ""},
      {"data path without a folder", with([](json& m) {
         m["data"] = json::array({{{"path", "a.bin"}, {"sha256", kHashA}, {"size", 1}}});
       }),
       refused},
      {"data path climbing out", with([](json& m) {
         m["data"] = json::array({{{"path", "../a.bin"}, {"sha256", kHashA}, {"size", 1}}});
       }),
       refused},
      {"same data path twice", with([](json& m) {
         json d = {{"path", "set/a.bin"}, {"sha256", kHashA}, {"size", 1}};
         m["data"] = json::array({d, d});
       }),
       refused},
      {"version 1 with a disk limit", with([](json& m) { m["limits"]["disk_mb"] = 1; }), refused},
      {"version 2 with a disk limit", with([](json& m) {
         m["v"] = 2;
         m["limits"]["disk_mb"] = 1;
       }),
       ""},
      {"version 1 with isolation sandbox", with([](json& m) { m["isolation"] = "sandbox"; }), refused},
      {"version 2 with isolation sandbox", with([](json& m) {
         m["v"] = 2;
         m["isolation"] = "sandbox";
       }),
       ""},
      {"4096 cores", v2([](json& m) { m["limits"]["cpu_cores"] = 4096; }), ""},
      {"4097 cores", v2([](json& m) { m["limits"]["cpu_cores"] = 4097; }), refused},
      {"-1 cores", v2([](json& m) { m["limits"]["cpu_cores"] = -1; }), refused},
      {"negative disk", v2([](json& m) { m["limits"]["disk_mb"] = -1; }), refused},
      {"four volumes", v2([](json& m) {
         m["volumes"] = json::array();
         for (char c : std::string("abcd"))
           m["volumes"].push_back({{"id", kUUID1}, {"name", std::string(1, c)}, {"size_mb", 1}});
       }),
       ""},
      {"five volumes", v2([](json& m) {
         m["volumes"] = json::array();
         for (char c : std::string("abcde"))
           m["volumes"].push_back({{"id", kUUID1}, {"name", std::string(1, c)}, {"size_mb", 1}});
       }),
       refused},
      {"two volumes of one name", v2([](json& m) {
         m["volumes"].push_back({{"id", kUUID2}, {"name", "cache"}, {"size_mb", 1}});
       }),
       refused},
      {"volume id in upper case", v2([](json& m) {
         std::string id = kUUID1;
         for (auto& c : id) c = static_cast<char>(std::toupper(c));
         m["volumes"][0]["id"] = id;
       }),
       refused},
      {"volume of size 0", v2([](json& m) { m["volumes"][0]["size_mb"] = 0; }), refused},
      {"volume name in upper case", v2([](json& m) { m["volumes"][0]["name"] = "Cache"; }), refused},
      {"vm with an image", v2([](json& m) { m["isolation"] = "vm"; }), ""},
      {"vm without an image", v2([](json& m) {
         m["isolation"] = "vm";
         m.erase("image");
       }),
       ""},
      {"container without an image", v2([](json& m) { m["image"] = nullptr; }), refused},
      {"sandbox with an image", v2([](json& m) { m["isolation"] = "sandbox"; }), refused},
      {"unknown tier", v2([](json& m) { m["isolation"] = "jail"; }), refused},
      {"image named by a tag", v2([](json& m) { m["image"]["digest"] = "latest"; }), refused},
      {"image reference with a tag", v2([](json& m) { m["image"]["reference"] = "reg.example/img:1"; }),
       refused},
      {"image reference without a path", v2([](json& m) { m["image"]["reference"] = "reg.example"; }),
       refused},
      {"job id that cannot name a unit", with([](json& m) { m["job_id"] = "job/../x"; }),
       refused + ": the job id \"job/../x\" is not 1 to 64 letters, digits or '-'"},
      {"job id of 65 characters", with([](json& m) { m["job_id"] = std::string(65, 'j'); }),
       refused + ": the job id \"" + std::string(65, 'j') + "\" is not 1 to 64 letters, digits or '-'"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Verify(signer.envelope(c.doc().dump()), signer.public_key(), kDevice, at(kNow));
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.want);
    }
  }
}

TEST_F(VerifyTest, ReadsEveryField) {
  auto got = Verify(signer.envelope(v2_container().dump()), signer.public_key(), kDevice, at(kNow));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->V, 2);
  EXPECT_EQ(got->JobID, "job-1");
  EXPECT_EQ(got->LeaseID, "lease-1");
  EXPECT_EQ(got->ExpiresAt, kNow + 60);
  EXPECT_EQ(got->Entry, "main.py");
  ASSERT_EQ(got->Files.size(), 1u);
  EXPECT_EQ(got->Files[0].Size, 10);
  EXPECT_EQ(got->Limits.MaxSeconds, 60);
  EXPECT_EQ(got->Limits.MemMB, 512);
  EXPECT_EQ(got->Limits.CPUCores, 2);
  EXPECT_EQ(got->Limits.DiskMB, 64);
  EXPECT_FALSE(got->Limits.Network);
  EXPECT_EQ(got->Tier(), "container");
  ASSERT_TRUE(got->Image.has_value());
  EXPECT_EQ(got->Image->Pinned(), "registry.example:5000/team/img@sha256:" + kHashA);
  ASSERT_EQ(got->Volumes.size(), 1u);
  EXPECT_EQ(got->Volumes[0].Name, "cache");
  EXPECT_EQ(got->Volumes[0].SizeMB, 100);
  EXPECT_EQ(got->Screening.RulesVersion, "r1");
}

// Keys are matched without regard to case and a repeated key counts with its last value; the
// signature covers the exact bytes, so these documents are written by hand.
TEST_F(VerifyTest, DuplicateAndCaseMixedKeys) {
  std::string files = R"("files":[{"name":"main.py","sha256":")" + kHashA + R"(","size":1}])";
  std::string rest = R"("v":1,"job_id":"j","expires_at":)" + std::to_string(kNow + 60) +
                     R"(,"entry":"main.py",)" + files +
                     R"(,"screening":{"verdict":"pass"},"limits":{"max_seconds":5,"mem_mb":5})";
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"last of two device ids counts", "{\"device_id\":\"dev-8\",\"device_id\":\"dev-7\"," + rest + "}", ""},
      {"first of two device ids does not", "{\"device_id\":\"dev-7\",\"device_id\":\"dev-8\"," + rest + "}",
       "manifest is for another device"},
      {"key in mixed case", "{\"Device_ID\":\"dev-7\"," + rest + "}", ""},
      {"mixed-case key after the exact one", "{\"device_id\":\"dev-7\",\"DEVICE_ID\":\"dev-9\"," + rest + "}",
       "manifest is for another device"},
      {"value in another case is not the same", "{\"device_id\":\"Dev-7\"," + rest + "}",
       "manifest is for another device"},
      {"repeated verdict, last one fails", "{\"device_id\":\"dev-7\"," + rest +
                                               ",\"screening\":{\"verdict\":\"held\"}}",
       "code has not passed screening"},
      {"unknown keys are ignored", "{\"device_id\":\"dev-7\",\"colour\":[1,{\"a\":null}]," + rest + "}", ""},
      {"Kelvin sign folds onto k", "{\"device_id\":\"dev-7\"," + rest + ",\"\xE2\x84\xAAind\":\"x\"}", ""},
      {"trailing comma", "{\"device_id\":\"dev-7\"," + rest + ",}", "manifest is malformed"},
      {"not an object", "[1,2]", "manifest is malformed"},
      {"integer beyond 64 bits", "{\"device_id\":\"dev-7\"," + rest + ",\"issued_at\":99999999999999999999}",
       "manifest is malformed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Verify(signer.envelope(c.doc), signer.public_key(), kDevice, at(kNow));
    if (c.want.empty()) EXPECT_TRUE(got.has_value()) << got.error().text;
    else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.want);
    }
  }
}

TEST_F(VerifyTest, EnvelopeTable) {
  std::string payload = base_manifest().dump();
  std::string sig = corvella_testing::Signer::base64(signer.sign(payload));
  std::string p64 = corvella_testing::Signer::base64(payload);
  auto env = [](const std::string& p, const std::string& s) {
    return "{\"payload\":\"" + p + "\",\"sig\":\"" + s + "\"}";
  };
  std::string key = signer.public_key();
  struct Case {
    std::string name, envelope, key, device, want;
  } cases[] = {
      {"valid", env(p64, sig), key, kDevice, ""},
      {"payload and sig keys in upper case", "{\"PAYLOAD\":\"" + p64 + "\",\"Sig\":\"" + sig + "\"}", key,
       kDevice, ""},
      {"not JSON", "payload", key, kDevice, "manifest is malformed"},
      {"empty payload", env("", sig), key, kDevice, "manifest is malformed"},
      {"payload not base64", env("!!!!", sig), key, kDevice, "manifest is malformed"},
      {"payload without padding", env(p64.substr(0, p64.find('=')), sig), key, kDevice,
       p64.find('=') == std::string::npos ? "" : "manifest is malformed"},
      {"sig not base64", env(p64, "not base64"), key, kDevice, "manifest is malformed"},
      {"wrong key", env(p64, sig), other.public_key(), kDevice, "manifest is not signed by the server"},
      {"31-byte key", env(p64, sig), key.substr(0, 31), kDevice, "manifest is not signed by the server"},
      {"no key", env(p64, sig), "", kDevice, "manifest is not signed by the server"},
      {"truncated signature", env(p64, corvella_testing::Signer::base64(signer.sign(payload).substr(0, 63))),
       key, kDevice, "manifest is not signed by the server"},
      {"empty signature", env(p64, ""), key, kDevice, "manifest is not signed by the server"},
      {"signed by another key", env(p64, corvella_testing::Signer::base64(other.sign(payload))), key, kDevice,
       "manifest is not signed by the server"},
      {"payload changed after signing", env(corvella_testing::Signer::base64(payload + " "), sig), key,
       kDevice, "manifest is not signed by the server"},
      {"agent without a device id", env(p64, sig), key, "", "manifest is for another device"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Verify(c.envelope, c.key, c.device, at(kNow));
    if (c.want.empty()) EXPECT_TRUE(got.has_value()) << got.error().text;
    else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.want);
    }
  }
}

// ---- orders ------------------------------------------------------------------------------------

std::string ssh_string(const std::string& s) {
  uint32_t n = static_cast<uint32_t>(s.size());
  std::string out = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + s;
}

std::string ed25519_key() {
  return "ssh-ed25519 " + corvella_testing::Signer::base64(ssh_string("ssh-ed25519") + ssh_string(std::string(32, 'k'))) +
         " someone@example";
}

std::string rsa_key(int bits) {
  std::string modulus(1, '\0');  // an mpint with its high bit set carries a zero byte in front
  modulus += std::string(static_cast<size_t>(bits / 8), '\xC1');
  return "ssh-rsa " +
         corvella_testing::Signer::base64(ssh_string("ssh-rsa") + ssh_string("\x01\x00\x01") + ssh_string(modulus));
}

json base_order() {
  return {{"v", 1},
          {"order", "access"},
          {"device_id", kDevice},
          {"expires_at", kNow + 60},
          {"session_id", kUUID1},
          {"lease_id", kUUID2},
          {"kind", "terminal"},
          {"limits", {{"max_seconds", 600}, {"mem_mb", 1024}}},
          {"session_expires_at", kNow + 3600}};
}

TEST_F(VerifyTest, OrderTable) {
  auto with = [](std::function<void(json&)> f) {
    return [f] {
      json o = base_order();
      f(o);
      return o;
    };
  };
  const std::string refused(kOrderNotAllowed);
  std::vector<ManifestCase> cases = {
      {"terminal", with([](json&) {}), ""},
      {"terminal without memory", with([](json& o) { o["limits"]["mem_mb"] = 0; }), refused},
      {"ssh without memory", with([](json& o) {
         o["kind"] = "ssh";
         o["limits"]["mem_mb"] = 0;
         o["ssh"] = {{"public_key", ed25519_key()}};
       }),
       ""},
      {"ssh with a bad key", with([](json& o) {
         o["kind"] = "ssh";
         o["ssh"] = {{"public_key", "ssh-ed25519 AAAA"}};
       }),
       refused},
      {"ssh without a key", with([](json& o) { o["kind"] = "ssh"; }), refused},
      {"notebook", with([](json& o) {
         o["kind"] = "notebook";
         o["notebook"] = {{"base_url", "/nb/" + kUUID1 + "/"}};
       }),
       ""},
      {"notebook of another session", with([](json& o) {
         o["kind"] = "notebook";
         o["notebook"] = {{"base_url", "/nb/" + kUUID2 + "/"}};
       }),
       refused},
      {"notebook without its trailing slash", with([](json& o) {
         o["kind"] = "notebook";
         o["notebook"] = {{"base_url", "/nb/" + kUUID1}};
       }),
       refused},
      {"unknown kind", with([](json& o) { o["kind"] = "desktop"; }), refused},
      {"session id not an identifier", with([](json& o) { o["session_id"] = "s-1"; }), refused},
      {"lease id not an identifier", with([](json& o) { o["lease_id"] = ""; }), refused},
      {"session already over", with([](json& o) { o["session_expires_at"] = kNow; }), refused},
      {"container without an image", with([](json& o) { o["isolation"] = "container"; }), refused},
      {"volume delete", [] {
         return json{{"v", 1}, {"order", "volume_delete"}, {"device_id", kDevice},
                     {"expires_at", kNow + 5}, {"volume_id", kUUID1}};
       },
       ""},
      {"volume delete of a bad id", with([](json& o) {
         o["order"] = "volume_delete";
         o["volume_id"] = "../etc";
       }),
       refused},
      {"unknown order", with([](json& o) { o["order"] = "reboot"; }), refused},
      {"version 2", with([](json& o) { o["v"] = 2; }), "manifest is malformed"},
      {"expired", with([](json& o) { o["expires_at"] = kNow; }), "manifest has expired"},
      {"expired and for another device", with([](json& o) {
         o["expires_at"] = kNow;
         o["device_id"] = "dev-8";
       }),
       "manifest is for another device"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = VerifyOrder(signer.envelope(c.doc().dump()), signer.public_key(), kDevice, at(kNow));
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.want);
    }
  }
  auto bad_sig = VerifyOrder(signer.envelope(base_order().dump()), other.public_key(), kDevice, at(kNow));
  ASSERT_FALSE(bad_sig.has_value());
  EXPECT_EQ(bad_sig.error().text, "manifest is not signed by the server");

  auto ok = VerifyOrder(signer.envelope(base_order().dump()), signer.public_key(), kDevice, at(kNow));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->OrderKind, "access");
  EXPECT_EQ(ok->SessionID, kUUID1);
  EXPECT_EQ(ok->Tier(), "sandbox");
  EXPECT_EQ(ok->SessionExpiresAt, kNow + 3600);
}

TEST(PublicKey, Table) {
  std::string ed = ed25519_key();
  struct Case {
    std::string name, key;
    bool ok;
  } cases[] = {
      {"ed25519 with a comment", ed, true},
      {"ed25519 without a comment", ed.substr(0, ed.rfind(' ')), true},
      {"RSA of 2048 bits", rsa_key(2048), true},
      {"RSA of 1024 bits", rsa_key(1024), false},
      {"RSA without a modulus", "ssh-rsa " + corvella_testing::Signer::base64(ssh_string("ssh-rsa") + ssh_string("\x01")), false},
      {"a tab inside", "ssh-ed25519\t" + ed.substr(12), false},
      {"a single quote in the comment", ed + "'", false},
      {"a line break at the end", ed + "\n", false},
      {"blob names another type", "ssh-ed25519 " + rsa_key(2048).substr(8), false},
      {"unknown type", "ssh-dss " + ed.substr(12), false},
      {"body not base64", "ssh-ed25519 ####", false},
      {"one field", "ssh-ed25519", false},
      {"empty", "", false},
      {"longer than 8000 bytes", ed + " " + std::string(8000, 'c'), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidPublicKey(c.key);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().text, kBadPublicKey);
    }
  }
  EXPECT_EQ(KeyBody(ed), ed.substr(0, ed.rfind(' ')));
  EXPECT_EQ(KeyBody("  ssh-ed25519   AAAA  c d"), "ssh-ed25519 AAAA");
  EXPECT_EQ(KeyBody("ssh-ed25519"), "");
}

TEST(Identifiers, Table) {
  EXPECT_TRUE(IsUUID(kUUID1));
  EXPECT_FALSE(IsUUID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(IsUUID(kUUID1 + "0"));
  EXPECT_FALSE(IsUUID("0f8fad5b_d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(ValidID("Job-42"));
  EXPECT_TRUE(ValidID(std::string(64, 'x')));
  EXPECT_FALSE(ValidID(std::string(65, 'x')));
  EXPECT_FALSE(ValidID(""));
  EXPECT_FALSE(ValidID("a_b"));
  EXPECT_FALSE(ValidID("a.b"));
  EXPECT_TRUE(ValidImageReference("docker.io/library/python"));
  EXPECT_TRUE(ValidImageReference("localhost:5000/a.b_c-d/e"));
  EXPECT_FALSE(ValidImageReference("localhost:123456/a"));
  EXPECT_FALSE(ValidImageReference("host/a..b"));
  EXPECT_FALSE(ValidImageReference("host/a/"));
  EXPECT_FALSE(ValidImageReference("Host/a"));
  EXPECT_FALSE(ValidImageReference("h/1/2/3/4/5/6/7/8/9"));
  EXPECT_TRUE(ValidImageReference("h/1/2/3/4/5/6/7/8"));
}

TEST(Base64, StrictStandardForm) {
  EXPECT_EQ(DecodeBase64("aGk="), "hi");
  EXPECT_EQ(DecodeBase64("aGk\r\nh="), std::nullopt);
  EXPECT_EQ(DecodeBase64("aG\nk="), "hi");
  EXPECT_EQ(DecodeBase64("aGk"), std::nullopt);
  EXPECT_EQ(DecodeBase64("aGl="), std::nullopt);  // non-zero trailing bits
  EXPECT_EQ(DecodeBase64("a-_="), std::nullopt);  // URL alphabet
  EXPECT_EQ(DecodeBase64("=aGk"), std::nullopt);
  EXPECT_EQ(DecodeBase64(""), "");
}

// ---- CheckFiles --------------------------------------------------------------------------------

class CheckFilesTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("checkfiles-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  File listed(const std::string& name, const std::string& content) {
    write(name, content);
    auto h = hashFile((dir / name).string());
    return File{name, h.value(), static_cast<int64_t>(content.size())};
  }
  fs::path dir;
};

TEST_F(CheckFilesTest, Table) {
  struct Case {
    std::string name;
    std::function<void(CheckFilesTest&, Manifest&)> setup;
    std::string want;
  } cases[] = {
      {"exact match", [](CheckFilesTest&, Manifest&) {}, ""},
      {"an extra file even when every listed one is right",
       [](CheckFilesTest& t, Manifest&) { t.write("extra.txt", "x"); }, ": unexpected \"extra.txt\""},
      {"a link bearing a listed name",
       [](CheckFilesTest& t, Manifest& m) {
         fs::remove(t.dir / "b.py");
         fs::create_symlink(t.dir / "main.py", t.dir / "b.py");
       },
       ": \"b.py\" is not an ordinary file"},
      {"a folder bearing a listed name",
       [](CheckFilesTest& t, Manifest& m) {
         fs::remove(t.dir / "b.py");
         fs::create_directory(t.dir / "b.py");
       },
       ": \"b.py\" is not an ordinary file"},
      {"another size", [](CheckFilesTest& t, Manifest&) { t.write("b.py", "print(2)\n\n"); },
       ": \"b.py\" has size 10, manifest says 9"},
      {"same size, other content", [](CheckFilesTest& t, Manifest&) { t.write("b.py", "print(3)\n"); },
       ": \"b.py\" has changed since screening"},
      {"a listed file missing", [](CheckFilesTest& t, Manifest&) { fs::remove(t.dir / "b.py"); },
       ": \"b.py\" is missing"},
      {"an empty file listed", [](CheckFilesTest& t, Manifest& m) { m.Files.push_back(t.listed("empty", "")); },
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    Manifest m;
    m.Files = {listed("main.py", "print(1)\n"), listed("b.py", "print(2)\n")};
    c.setup(*this, m);
    auto st = CheckFiles(dir.string(), m);
    if (c.want.empty()) EXPECT_TRUE(st.has_value()) << st.error().text;
    else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text, std::string(kFilesDiffer) + c.want);
      EXPECT_TRUE(st.error().is(kFilesDiffer));
    }
  }
  auto missing_dir = CheckFiles((dir / "nope").string(), Manifest{});
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_TRUE(missing_dir.error().is(kFilesDiffer));
}

TEST(HashFile, KnownDigest) {
  auto path = fs::temp_directory_path() / ("hash-" + std::to_string(::getpid()));
  std::ofstream(path) << "abc";
  EXPECT_EQ(hashFile(path.string()).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  fs::remove(path);
  EXPECT_FALSE(hashFile(path.string()).has_value());
}

}  // namespace
}  // namespace corvella_agent::guard
