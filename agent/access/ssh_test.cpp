// SSH sessions: the machine's settings, the tenant account's key file, the session's terms, the
// session itself against the service double, and the tenant commands run as programs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/access/runner.h"
#include "agent/access/ssh.h"
#include "agent/common/files.h"
#include "agent/common/process.h"
#include "agent/common/text.h"
#include "agent/guard/testsupport.h"
#include "testing/double/double.h"
#include "testing/double/relay.h"
#include "testing/signer/signer.h"

using namespace corvella_agent;
using namespace corvella_agent::access;
using namespace std::chrono_literals;
using corvella_agent::guard::testing::ScopedEnv;
using corvella_agent::guard::testing::TempDir;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Session ids of this test process: the terms' pointer lives in one folder of the machine, shared
// by test processes that run at the same time.
std::string unique_sid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0a1b2c3d-%04x-4000-8000-%012llx", n, static_cast<unsigned long long>(::getpid()));
  return buf;
}
const std::string kSid = unique_sid(0xaaaa);
const std::string kOtherSid = unique_sid(0xbbbb);
const std::string kLease = "1ea5e000-0000-4000-8000-000000000001";
const std::string kAgent = "/usr/lib/corvella/corvella-agent";

int64_t now_s() { return std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count(); }

// An ed25519 public key in OpenSSH form, with a comment.
std::string ed25519_key(char fill = 'k', const std::string& comment = "someone@laptop") {
  std::string blob;
  auto put = [&](const std::string& s) {
    uint32_t n = static_cast<uint32_t>(s.size());
    for (int i = 3; i >= 0; --i) blob.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    blob += s;
  };
  put("ssh-ed25519");
  put(std::string(32, fill));
  return "ssh-ed25519 " + corvella_testing::Signer::base64(blob) + (comment.empty() ? "" : " " + comment);
}

std::string local14(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

std::string read(const std::string& p) {
  auto r = common::read_file(p);
  return r ? *r : "<missing>";
}

void write(const std::string& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

guard::Order ssh_order(const std::string& sid = kSid) {
  guard::Order o;
  o.V = 1;
  o.OrderKind = "access";
  o.DeviceID = "dev-1";
  o.SessionID = sid;
  o.LeaseID = kLease;
  o.Kind = "ssh";
  o.Limits.MaxSeconds = 600;
  o.Limits.MemMB = 256;
  o.SessionExpiresAt = now_s() + 600;
  o.SSH = guard::SSHKey{ed25519_key()};
  return o;
}

TEST(SshSettings, AddressAgentPathAndAccount) {
  struct Case {
    std::string address;
    std::string keys;
    std::string agent;
    std::string want;  // empty: ready
  };
  const std::string not_host_port = "CORVELLA_SSH_ADDRESS is not host:port";
  std::vector<Case> cases = {
      {"ssh.example.net:2222", "/k", kAgent, ""},
      {"192.0.2.7:22", "/k", kAgent, ""},
      {"[2001:db8::1]:22", "/k", kAgent, ""},
      {"", "/k", kAgent, "this machine is not set up for SSH (CORVELLA_SSH_ADDRESS is not set)"},
      {"ssh.example.net", "/k", kAgent, not_host_port},
      {"ssh.example.net:0", "/k", kAgent, not_host_port},
      {"ssh.example.net:70000", "/k", kAgent, not_host_port},
      {"ssh.example.net:ssh", "/k", kAgent, not_host_port},
      {"-bad.example:22", "/k", kAgent, not_host_port},
      {"2001:db8::1:22", "/k", kAgent, not_host_port},
      {"[not-an-ip]:22", "/k", kAgent, not_host_port},
      {"h:22", "", kAgent, "this machine has no corvella-tenant account to install keys for"},
      {"h:22", "/k", "", "the agent's own path cannot be written into a forced command"},
      {"h:22", "/k", "relative/agent", "the agent's own path cannot be written into a forced command"},
      {"h:22", "/k", "/opt/my agent", "the agent's own path cannot be written into a forced command"},
      {"h:22", "/k", "/opt/it's", "the agent's own path cannot be written into a forced command"},
      {"h:22", "/k", "/opt/a\"b", "the agent's own path cannot be written into a forced command"},
      {"h:22", "/k", "/opt/a\\b", "the agent's own path cannot be written into a forced command"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.agent);
    SSH s{c.address, c.keys, c.agent};
    auto st = s.Ready();
    EXPECT_EQ(st.has_value(), c.want.empty());
    if (!st) {
      EXPECT_EQ(st.error().text, c.want);
    }
  }
  auto ep = SSH{"[2001:db8::1]:2222", "", ""}.endpoint();
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->host, "2001:db8::1");
  EXPECT_EQ(ep->port, 2222);

  ScopedEnv addr("CORVELLA_SSH_ADDRESS", "ssh.example.net:2200");
  ScopedEnv keys("CORVELLA_SSH_AUTHORIZED_KEYS", "/srv/tenant/keys");
  SSH env = SSHFromEnv();
  EXPECT_EQ(env.Address, "ssh.example.net:2200");
  EXPECT_EQ(env.AuthorizedKeys, "/srv/tenant/keys");
  EXPECT_TRUE(env.AgentPath.starts_with("/"));
  EXPECT_EQ(env.AgentPath, fs::read_symlink("/proc/self/exe").string());
}

TEST(SshKeys, TheSessionLine) {
  int64_t expiry = now_s() + 3600;
  auto line = keyLine(kAgent, kSid, ed25519_key('k', "someone@laptop with spaces"), expiry);
  ASSERT_TRUE(line) << line.error().text;
  std::string body = ed25519_key('k', "");
  EXPECT_EQ(*line, "restrict,pty,expiry-time=\"" + local14(expiry) + "\",command=\"" + kAgent +
                       " tenant-shell --session " + kSid + "\" " + body + " corvella-session-" + kSid);

  struct Case {
    std::string agent, sid, key, want;
  };
  std::vector<Case> bad = {
      {kAgent, "0A1B2C3D-0000-4000-8000-00000000AAAA", ed25519_key(),
       "the session is not named as the server names sessions"},
      {kAgent, "session-1", ed25519_key(), "the session is not named as the server names sessions"},
      {kAgent, kSid, "ssh-ed25519 AAAA'x", "not an OpenSSH public key the agent would install"},
      {kAgent, kSid, "ssh-dss AAAAB3NzaC1kc3M=", "not an OpenSSH public key the agent would install"},
      {"/opt/my agent", kSid, ed25519_key(), "the agent's own path cannot be written into a forced command"},
  };
  for (auto& c : bad) {
    SCOPED_TRACE(c.want);
    auto l = keyLine(c.agent, c.sid, c.key, expiry);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text, c.want);
  }
}

TEST(SshKeys, RewritesOfTheKeyFile) {
  TempDir dir("access-keys");
  std::string file = dir / "authorized_keys";
  int64_t later = now_s() + 3600;
  std::string mine = *keyLine(kAgent, kSid, ed25519_key('a'), later);
  std::string mine2 = *keyLine(kAgent, kSid, ed25519_key('b'), later);
  std::string other = *keyLine(kAgent, kOtherSid, ed25519_key('c'), later);
  std::string owners = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwnerOwnerOwnerOwnerOwnerOwnerOwnerOwner owner@desk";
  // Not ours: the session's mark is not its last field.
  std::string lookalike = "ssh-rsa AAAAB3Nz corvella-session-" + kSid + " (copied)";

  struct Case {
    std::string name;
    std::string before;  // "<missing>": no file
    std::function<common::Status()> act;
    std::string after;
  };
  std::vector<Case> cases = {
      {"install into a new file", "<missing>",
       [&] { return InstallKey(file, kAgent, kSid, ed25519_key('a'), later); }, mine + "\n"},
      {"install keeps others, blank lines between, drops blank lines at the end",
       owners + "\n\n" + lookalike + "\n\n\n",
       [&] { return InstallKey(file, kAgent, kSid, ed25519_key('a'), later); },
       owners + "\n\n" + lookalike + "\n" + mine + "\n"},
      {"install replaces the session's line and appends it at the end",
       mine + "\n" + owners + "\n" + other,
       [&] { return InstallKey(file, kAgent, kSid, ed25519_key('b'), later); },
       owners + "\n" + other + "\n" + mine2 + "\n"},
      {"remove only the session's line", owners + "\n" + mine + "\n" + other + "\n",
       [&] { return RemoveKey(file, kSid); }, owners + "\n" + other + "\n"},
      {"removing the last line leaves an empty file", mine + "\n", [&] { return RemoveKey(file, kSid); }, ""},
      {"removing from a missing file makes an empty one", "<missing>", [&] { return RemoveKey(file, kSid); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.before != "<missing>") write(file, c.before);
    auto st = c.act();
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(read(file), c.after);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    for (auto& e : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".authorized_keys-")) << "a temporary file was left";
  }

  auto removed = RemoveKey(file, "0A1B2C3D-0000-4000-8000-00000000AAAA");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text, "the session is not named as the server names sessions");
}

TEST(SshKeys, UnchangedContentIsNotWritten) {
  TempDir dir("access-keys");
  std::string file = dir / "authorized_keys";
  write(file, "ssh-ed25519 AAAA owner\n");
  struct stat before {};
  ::stat(file.c_str(), &before);
  ASSERT_TRUE(RemoveKey(file, kSid));
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(SshKeys, OwnerIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir dir("access-keys");
  std::string folder = dir / "ssh";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 4321, 4322), 0);
  std::string file = folder + "/authorized_keys";
  // A new file takes its folder's owner.
  ASSERT_TRUE(InstallKey(file, kAgent, kSid, ed25519_key(), now_s() + 60));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An existing file keeps its own.
  ASSERT_EQ(::chown(file.c_str(), 5555, 5556), 0);
  ASSERT_TRUE(RemoveKey(file, kSid));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 5555u);
  EXPECT_EQ(st.st_gid, 5556u);
}

TEST(SshKeys, PruningDropsOnlyExpiredSessionLines) {
  TempDir dir("access-keys");
  std::string file = dir / "authorized_keys";
  int64_t now = now_s();
  std::string past = *keyLine(kAgent, kSid, ed25519_key('a'), now - 10);
  std::string future = *keyLine(kAgent, kOtherSid, ed25519_key('b'), now + 3600);
  std::string owners_expired = "expiry-time=\"20000101000000\" ssh-ed25519 AAAA owner@desk";
  std::string invalid_time =
      "restrict,expiry-time=\"20231341000000\",command=\"x\" ssh-ed25519 AAAA corvella-session-" + kSid;
  std::string no_expiry = "restrict ssh-ed25519 AAAA corvella-session-" + kSid;
  std::string exactly_now = *keyLine(kAgent, kSid, ed25519_key('c'), now);
  write(file, past + "\n" + owners_expired + "\n" + future + "\n" + invalid_time + "\n" + no_expiry + "\n" +
                  exactly_now + "\n");
  ASSERT_TRUE(PruneKeys(file, std::chrono::system_clock::from_time_t(now)));
  EXPECT_EQ(read(file), owners_expired + "\n" + future + "\n" + invalid_time + "\n" + no_expiry + "\n");
}

TEST(SshKeys, ConcurrentRewritesLoseNothing) {
  TempDir dir("access-keys");
  std::string file = dir / "authorized_keys";
  std::vector<std::thread> ts;
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "0a1b2c3d-0000-4000-8000-%012d", i);
    ids.push_back(id);
  }
  for (auto& id : ids)
    ts.emplace_back([&, id] { EXPECT_TRUE(InstallKey(file, kAgent, id, ed25519_key(), now_s() + 60)); });
  for (auto& t : ts) t.join();
  std::string content = read(file);
  for (auto& id : ids) EXPECT_NE(content.find("corvella-session-" + id + "\n"), std::string::npos) << id;
}

TEST(SshTerms, KeptForTenantBox) {
  TempDir dir("access-state");
  ScopedEnv state("CORVELLA_STATE_DIR", dir.path() + "/state");
  auto o = ssh_order();
  o.Isolation = "container";
  o.Image = guard::Image{"registry.example/a/b", "sha256:" + std::string(64, 'e')};
  o.Volumes = {{"0f0f0f0f-0000-4000-8000-000000000000", "data", 10}};
  o.Limits.Network = true;
  o.Limits.CPUCores = 2;
  o.Limits.DiskMB = 100;
  auto st = saveTerms(o);
  if (!st && ::geteuid() != 0) GTEST_SKIP() << "keeping terms outside /run/corvella needs root: " << st.error().text;
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(termsFile(kSid), dir.path() + "/state/sessions/" + kSid + ".json");
  EXPECT_EQ(fs::status(dir.path() + "/state/sessions").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(termsFile(kSid)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The record's keys in its own order.
  EXPECT_EQ(read(termsFile(kSid)), std::string(R"({"session_id":")" + kSid + R"(","lease_id":")" + kLease +
                               R"(","isolation":"container","image":{"reference":"registry.example/a/b","digest":"sha256:)" +
                               std::string(64, 'e') +
                               R"("},"volumes":[{"id":"0f0f0f0f-0000-4000-8000-000000000000","name":"data","size_mb":10}],)"
                               R"("limits":{"max_seconds":600,"mem_mb":256,"network":true,"cpu_cores":2,"disk_mb":100},)"
                               R"("expires_at":)" + std::to_string(o.SessionExpiresAt) + "}"));

  auto back = loadTerms(kSid);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->LeaseID, kLease);
  EXPECT_EQ(back->Tier(), "container");
  EXPECT_EQ(back->Image->Pinned(), o.Image->Pinned());
  EXPECT_EQ(back->Volumes.size(), 1u);
  EXPECT_EQ(back->Limits.CPUCores, 2);
  EXPECT_EQ(back->SessionExpiresAt, o.SessionExpiresAt);

  // sudo passes no CORVELLA_STATE_DIR: tenant-box then finds the terms through the pointer that
  // the agent left in the default folder.
  {
    ScopedEnv unset("CORVELLA_STATE_DIR", std::nullopt);
    auto found = loadTerms(kSid);
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(found->LeaseID, kLease);
  }

  removeTerms(kSid);
  EXPECT_FALSE(fs::exists(termsFile(kSid)));
  {
    ScopedEnv unset("CORVELLA_STATE_DIR", std::nullopt);
    auto gone = loadTerms(kSid);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, "there is no such session on this machine, or it is over");
  }

  // Terms that do not belong to the session, or name no lease, are refused.
  common::make_dirs(dir.path() + "/state/sessions").value();
  for (std::string bad : {R"({"session_id":")" + kOtherSid + R"(","lease_id":")" + kLease + R"("})",
                          R"({"session_id":")" + kSid + R"(","lease_id":"LEASE"})",
                          std::string("not json"),
                          R"({"session_id":")" + kSid + R"(","lease_id":")" + kLease + R"(","expires_at":"soon"})"}) {
    SCOPED_TRACE(bad);
    fs::remove(termsFile(kSid));
    write(termsFile(kSid), bad);
    ::chmod(termsFile(kSid).c_str(), 0600);
    auto r = loadTerms(kSid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the session's terms cannot be read");
  }
}

// An isolation box that gives every tier and prepares plain folders.
struct OpenBox : Isolation {
  common::Status can_isolate() override { return {}; }
  std::vector<std::string> tiers() override { return {"sandbox"}; }
  common::Status can_give(const std::string& tier) override {
    if (tier == "sandbox") return {};
    return common::fail(std::string(kCannotGive) + ": " + common::quote(tier) + " is not a tier");
  }
  bool nvidia_cdi() override { return false; }
  common::Status ensure_image(const common::ContextPtr&, const std::string&, const std::string&) override { return {}; }
  common::Result<Ground> prepare(const common::ContextPtr&, const std::string& root, const guard::Limits&,
                                 const std::vector<guard::Volume>&) override {
    fs::create_directory(root + "/work");
    return Ground{root + "/work", {}, {}};
  }
  BoxedCommand command(const BoxSpec&, const std::vector<std::string>& argv) override { return {{argv}, {}}; }
  std::string unit_name(const std::string& id) override { return guard::UnitName(id); }
};

struct NoPodman : OpenBox {
  common::Status can_give(const std::string&) override {
    return common::fail(std::string(kCannotGive) + ": podman was not found");
  }
};

struct SshSessions : ::testing::Test {
  corvella_testing::ServiceDouble d;
  corvella_testing::ReadyReports ready{d};
  corvella_testing::Signer signer;
  TempDir dir{"access-ssh"};
  std::optional<ScopedEnv> state;
  Runner r;
  std::mutex mu;
  std::vector<std::string> logs;

  void SetUp() override {
    state.emplace("CORVELLA_STATE_DIR", dir.path() + "/state");
    r.Server = d.base_url();
    r.DeviceID = "dev-1";
    r.Token = "device-token";
    r.Key = [this] { return std::optional<std::string>(signer.public_key_hex()); };
    r.Logf = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
    r.SSH = {"ssh.example.net:2222", dir.path() + "/authorized_keys", kAgent};
    r.isolation = std::make_shared<OpenBox>();
    r.timing.report_first_wait = 1ms;
    r.timing.report_second_wait = 1ms;
    r.timing.login_stop = 100ms;
    write(r.SSH.AuthorizedKeys, "ssh-ed25519 AAAA owner@desk\n");
  }

  json order_json(int64_t session_expires) {
    return {{"v", 1},
            {"order", "access"},
            {"device_id", "dev-1"},
            {"expires_at", now_s() + 600},
            {"session_id", kSid},
            {"lease_id", kLease},
            {"kind", "ssh"},
            {"limits", {{"max_seconds", 600}, {"mem_mb", 0}}},
            {"session_expires_at", session_expires},
            {"ssh", {{"public_key", ed25519_key()}}}};
  }
};

TEST_F(SshSessions, KeyAndTermsLiveExactlyAsLongAsTheSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "keeping terms outside /run/corvella needs root";
  std::thread t([&] { r.Run(common::Context::background(), kSid, signer.envelope(order_json(now_s() + 600).dump())); });
  ASSERT_TRUE(ready.wait(1));
  auto rep = ready.reports().at(0);
  EXPECT_EQ(rep.session, kSid);
  EXPECT_EQ(rep.body, json::parse(R"({"ssh":{"host":"ssh.example.net","port":2222,"user":"corvella-tenant"}})"));
  std::string keys = read(r.SSH.AuthorizedKeys);
  EXPECT_TRUE(keys.starts_with("ssh-ed25519 AAAA owner@desk\nrestrict,pty,")) << keys;
  EXPECT_NE(keys.find("corvella-session-" + kSid + "\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(termsFile(kSid)));

  r.End(kSid);
  t.join();
  EXPECT_EQ(read(r.SSH.AuthorizedKeys), "ssh-ed25519 AAAA owner@desk\n");
  EXPECT_FALSE(fs::exists(termsFile(kSid)));
  EXPECT_EQ(ready.reports().size(), 1u);
  std::lock_guard lock(mu);
  EXPECT_TRUE(logs.back().starts_with("session " + kSid + " ended after ")) << logs.back();
  EXPECT_EQ(logs.back().find(": "), std::string::npos) << logs.back();
}

TEST_F(SshSessions, FailuresAreReportedAndLeaveNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  };
  std::vector<Case> cases = {
      {"not set up", [&] { r.SSH.Address = ""; },
       "this machine is not set up for SSH (CORVELLA_SSH_ADDRESS is not set)"},
      {"tier not given", [&] { r.isolation = std::make_shared<NoPodman>(); },
       std::string(kCannotGive) + ": podman was not found"},
      {"key file cannot be written", [&] { r.SSH.AuthorizedKeys = dir.path() + "/no/such/folder/keys"; },
       "the key could not be installed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ready.script({200});
    size_t before = ready.reports().size();
    c.arrange();
    auto st = r.ssh(common::Context::background(), ssh_order());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, c.want);
    auto reps = ready.reports();
    ASSERT_EQ(reps.size(), before + 1);
    EXPECT_EQ(reps.back().body, json({{"error", c.want}}));
    EXPECT_FALSE(fs::exists(termsFile(kSid)));
    EXPECT_EQ(read(dir.path() + "/authorized_keys"), "ssh-ed25519 AAAA owner@desk\n");
  }

  // A session that the server has forgotten: the key and terms go again, no error report follows.
  SetUp();
  ready.script({404});
  size_t before = ready.reports().size();
  auto st = r.ssh(common::Context::background(), ssh_order());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "the server no longer has the session");
  EXPECT_EQ(ready.reports().size(), before + 1);
  EXPECT_EQ(read(r.SSH.AuthorizedKeys), "ssh-ed25519 AAAA owner@desk\n");
  EXPECT_FALSE(fs::exists(termsFile(kSid)));

  // In the open there is no SSH.
  Runner open;
  open.Server = d.base_url("localhost");
  open.SSH = r.SSH;
  ready.script({200});
  ASSERT_TRUE(open.AllowOpenSessions());
  auto in_open = open.ssh(common::Context::background(), ssh_order());
  ASSERT_FALSE(in_open);
  EXPECT_EQ(in_open.error().text, "SSH is not given by an agent running sessions in the open");
  EXPECT_EQ(ready.reports().back().body, json({{"error", "SSH is not given by an agent running sessions in the open"}}));
}

TEST_F(SshSessions, RefusedOrExpiredOrderChangesNothing) {
  std::string before = read(r.SSH.AuthorizedKeys);
  auto expired = order_json(now_s() + 600);
  expired["expires_at"] = now_s() - 1;
  auto over = order_json(now_s() - 1);
  corvella_testing::Signer other;
  for (auto env : {signer.envelope(expired.dump()), signer.envelope(over.dump()),
                   other.envelope(order_json(now_s() + 600).dump())}) {
    r.Run(common::Context::background(), kSid, env);
    EXPECT_EQ(read(r.SSH.AuthorizedKeys), before);
    EXPECT_FALSE(fs::exists(termsFile(kSid)));
    EXPECT_TRUE(ready.reports().empty());
    EXPECT_TRUE(r.live().empty());
  }
}

// ----- the tenant commands, run as programs -----

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran run_probe(const std::vector<std::string>& args, const std::string& input, std::vector<std::string> env,
              bool as_nobody = false) {
  common::Command c;
  if (as_nobody) c.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", ACCESS_PROBE};
  else c.argv = {ACCESS_PROBE};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = env;
  c.input = input;
  auto o = common::run(c, common::Context::background(), 60s);
  Ran r;
  if (!o) {
    r.err = o.error().text;
    return r;
  }
  r.status = o->exit_code;
  r.out = o->out;
  r.err = o->err;
  return r;
}

struct TenantCommands : ::testing::Test {
  TempDir dir{"access-tenant"};
  std::vector<std::string> env;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "tenant-box runs as root";
    env = {"PATH=" + std::string(STANDINS_DIR) + ":/usr/sbin:/usr/bin:/sbin:/bin",
           "CORVELLA_STATE_DIR=" + dir.path() + "/state", "TMPDIR=" + dir.path()};
  }
  void keep_terms(int64_t expires, const std::string& sid = kSid) {
    ScopedEnv state("CORVELLA_STATE_DIR", dir.path() + "/state");
    auto o = ssh_order(sid);
    o.SessionExpiresAt = expires;
    ASSERT_TRUE(saveTerms(o));
  }
  void TearDown() override {
    ScopedEnv state("CORVELLA_STATE_DIR", dir.path() + "/state");
    removeTerms(kSid);
  }
};

TEST_F(TenantCommands, ShellExitStatusTravelsBack) {
  keep_terms(now_s() + 600);
  struct Case {
    std::string cmd;
    std::string input;
    int status;
    std::string out;
  };
  std::vector<Case> cases = {
      {"tenant-shell", "echo in-box:$CORVELLA_SESSION:$CORVELLA_LEASE; exit 7\n", 7,
       "in-box:" + kSid + ":" + kLease + "\n"},
      {"tenant-box", "exit 7\n", 7, ""},
      {"tenant-shell", "exit 0\n", 0, ""},
      {"tenant-shell", "kill -9 $$\n", 255, ""},
      {"tenant-box", "kill -9 $$\n", 255, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.input);
    auto r = run_probe({c.cmd, "--session", kSid}, c.input, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Each login's place is released: nothing is left in the temporary folder.
  for (auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("corvella-session-")) << e.path();
}

TEST_F(TenantCommands, Refusals) {
  std::string upper = kSid;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.replace(upper.size() - 1, 1, "A");
  std::string not_typed = "this command is run by the machine's SSH server for a session; it is not for typing";
  struct Case {
    std::vector<std::string> args;
    std::function<void()> arrange;
    bool as_nobody;
    std::string want;
  };
  std::vector<Case> cases = {
      {{"tenant-shell", "--session", upper}, [] {}, false, "the session is not named as the server names sessions"},
      {{"tenant-box", "--session", upper}, [] {}, false, "the session is not named as the server names sessions"},
      {{"tenant-shell", "--session=" + kSid}, [] {}, false, not_typed},
      {{"tenant-box", "--session", kSid, "extra"}, [] {}, false, not_typed},
      {{"tenant-box", "--session", kSid}, [] {}, true, "tenant-box must be started as root (through sudo, by tenant-shell)"},
      {{"tenant-box", "--session", kSid}, [] {}, false, "there is no such session on this machine, or it is over"},
      {{"tenant-box", "--session", kSid}, [&] { keep_terms(now_s() - 1); }, false, "the session's time is up"},
      {{"tenant-box", "--session", kSid},
       [&] {
         keep_terms(now_s() + 600);
         write(dir.path() + "/state/sessions/" + kSid + ".json", R"({"session_id":")" + kSid + R"(","lease_id":""})");
       },
       false, "the session's terms cannot be read"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.want);
    c.arrange();
    auto r = run_probe(c.args, "", env, c.as_nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "corvella-agent: " + c.want + "\n");
    TearDown();
  }
}

// A login whose shell waits for more input, once its shell runs.
void start_login(const std::vector<std::string>& env, std::optional<common::Process>& login) {
  common::Command c;
  c.argv = {ACCESS_PROBE, "tenant-shell", "--session", kSid};
  c.env = env;
  c.capture_stdout = true;
  c.input = "echo started; exec sleep 600\n";
  auto p = common::Process::start(c);
  ASSERT_TRUE(p) << p.error().text;
  login.emplace(std::move(*p));
  std::string seen;
  char buf[256];
  while (seen.find("started") == std::string::npos) {
    ssize_t n = ::read(login->stdout_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "the login ended early";
    seen.append(buf, static_cast<size_t>(n));
  }
}

TEST_F(TenantCommands, EndedSessionStopsItsLogins) {
  keep_terms(now_s() + 600);
  std::optional<common::Process> login;
  ASSERT_NO_FATAL_FAILURE(start_login(env, login));
  ScopedEnv state("CORVELLA_STATE_DIR", dir.path() + "/state");
  ASSERT_TRUE(fs::exists(dir.path() + "/state/sessions/" + kSid + ".logins"));
  removeTerms(kSid);
  stop_logins(kSid, 10s);
  int status = login->wait();
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(dir.path() + "/state/sessions/" + kSid + ".logins"));
}

TEST_F(TenantCommands, SessionWhoseReportFailsStopsItsLogins) {
  // The key works from its installation on: a login may come before the report has gone out.
  keep_terms(now_s() + 600);
  std::optional<common::Process> login;
  ASSERT_NO_FATAL_FAILURE(start_login(env, login));
  ScopedEnv state("CORVELLA_STATE_DIR", dir.path() + "/state");
  corvella_testing::ServiceDouble d;
  corvella_testing::ReadyReports ready{d};
  ready.script({404});
  Runner r;
  r.Server = d.base_url();
  r.Token = "device-token";
  r.SSH = {"ssh.example.net:2222", dir.path() + "/authorized_keys", kAgent};
  r.isolation = std::make_shared<OpenBox>();
  auto st = r.ssh(common::Context::background(), ssh_order());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "the server no longer has the session");
  // Stopped before the session gave the machine back.
  bool stopped = !fs::exists(dir.path() + "/state/sessions/" + kSid + ".logins");
  EXPECT_TRUE(stopped);
  if (!stopped) login->stop(1s);
  int status = login->wait();
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read(r.SSH.AuthorizedKeys), "");
}

// ----- a real login through the machine's SSH server and sudo -----

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    a.sin_port = 0;
  if (s >= 0) ::close(s);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (s >= 0) ::close(s);
  return ok;
}

bool alive(pid_t pid) {
  auto stat = common::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// An SSH server of the test's own on a free loopback port. Root may log in only through a forced
// command, which is all a session's key line gives; root stands in for the tenant account, whose
// sudo rule root needs no more than this.
struct RealLogin : ::testing::Test {
  TempDir dir{"access-sshd"};
  std::optional<common::Process> sshd;
  int port = 0;
  std::string keys, client_key, client_pub;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the SSH server and tenant-box run as root";
    for (const char* p : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen", "/usr/bin/sudo"})
      if (!common::exists(p)) GTEST_SKIP() << p << " is not installed (openssh-server, openssh-client, sudo)";
    ::mkdir("/run/sshd", 0755);  // the server's privilege separation folder
    keys = dir.path() + "/authorized_keys";
    client_key = dir.path() + "/customer";
    for (auto& [file, comment] : std::vector<std::pair<std::string, std::string>>{
             {dir.path() + "/host", "host"}, {client_key, "customer@laptop"}}) {
      common::Command c;
      c.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", file};
      auto o = common::run(c, common::Context::background(), 60s);
      ASSERT_TRUE(o && o->exit_code == 0) << (o ? o->err : o.error().text);
    }
    client_pub = common::trim(read(client_key + ".pub"));
    for (int attempt = 0; attempt < 5 && !sshd; ++attempt) {
      port = free_port();
      ASSERT_NE(port, 0);
      write(dir.path() + "/sshd_config",
            "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + dir.path() +
                "/host\nPidFile none\nAuthorizedKeysFile " + keys +
                "\nStrictModes no\nUsePAM no\nPermitRootLogin forced-commands-only\n"
                "PasswordAuthentication no\nKbdInteractiveAuthentication no\n");
      common::Command c;
      c.argv = {"/usr/sbin/sshd", "-D", "-f", dir.path() + "/sshd_config", "-E", dir.path() + "/sshd.log"};
      c.capture_stdout = false;
      c.capture_stderr = false;
      auto p = common::Process::start(c);
      ASSERT_TRUE(p) << p.error().text;
      // Up and listening, or gone (the port was taken meanwhile): try another port.
      for (int i = 0; i < 3000 && alive(p->pid()) && !accepts(port); ++i) std::this_thread::sleep_for(20ms);
      if (alive(p->pid()) && accepts(port)) sshd.emplace(std::move(*p));
      else p->stop(1s);
    }
    ASSERT_TRUE(sshd) << read(dir.path() + "/sshd.log");
  }
  void TearDown() override {
    if (sshd) sshd->stop(1s);
    ScopedEnv state("CORVELLA_STATE_DIR", dir.path() + "/state");
    removeTerms(kSid);
  }

  Ran login(const std::string& input, const std::vector<std::string>& command = {}) {
    common::Command c;
    c.argv = {"/usr/bin/ssh", "-F", "/dev/null", "-T", "-i", client_key, "-p", std::to_string(port),
              "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no",
              "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "root@127.0.0.1"};
    c.argv.insert(c.argv.end(), command.begin(), command.end());
    c.input = input;
    auto o = common::run(c, common::Context::background(), 60s);
    Ran r;
    if (!o) {
      r.err = o.error().text;
      return r;
    }
    r.status = o->exit_code;
    r.out = o->out;
    r.err = o->err;
    return r;
  }
};

TEST_F(RealLogin, KeyLineForcesTheTenantCommandsUntilItGoes) {
  // The terms outside the default folder: tenant-box, under a real sudo that passes no
  // CORVELLA_STATE_DIR, finds them through the pointer.
  ScopedEnv state("CORVELLA_STATE_DIR", dir.path() + "/state");
  auto o = ssh_order();
  o.SSH = guard::SSHKey{client_pub};
  ASSERT_TRUE(saveTerms(o));
  ASSERT_TRUE(InstallKey(keys, ACCESS_PROBE, kSid, client_pub, o.SessionExpiresAt));

  // The customer's own command is never run: the box's shell reads what the login sends.
  auto r = login("echo in-box:$CORVELLA_SESSION; exit 7\n", {"echo", "customer-command"});
  EXPECT_EQ(r.status, 7) << r.err << read(dir.path() + "/sshd.log");
  EXPECT_EQ(r.out, "in-box:" + kSid + "\n");

  // Without its line the key opens nothing; a line whose expiry has passed neither.
  struct Case {
    std::string name;
    std::function<common::Status()> arrange;
  };
  std::vector<Case> cases = {
      {"removed", [&] { return RemoveKey(keys, kSid); }},
      {"expired", [&] { return InstallKey(keys, ACCESS_PROBE, kSid, client_pub, now_s() - 60); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.arrange());
    r = login("echo in-box; exit 0\n");
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
