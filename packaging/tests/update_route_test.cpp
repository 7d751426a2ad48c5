// The self-update's Debian route with the real package: the package made by the build, offered as
// a newer version and signed with a test key, served over HTTPS with its feed, downloaded and
// installed through update_install, whose password prompt is a stand-in that runs the package
// manager in a throw-away root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "desktop/src/config/config.h"
#include "desktop/src/update/update.h"
#include "testing/double/double.h"
#include "testing/signer/signer.h"

namespace corvella_packaging {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace corvella_desktop;
using corvella_testing::HttpResponse;
using corvella_testing::Signer;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int sh(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The status of `package` in the root's package database, e.g. "install ok installed 0.2.1".
std::string status_in(const fs::path& root, const std::string& package) {
  fs::path out = root.parent_path() / "status.txt";
  sh("dpkg-query --admindir=" + quoted(root / "var/lib/dpkg") + " -W -f='${Status} ${Version}' " + package + " >" +
     quoted(out) + " 2>/dev/null");
  return slurp(out);
}

TEST(DebianUpdateRoute, TheSignedNewerPackageIsInstalledThroughThePasswordPrompt) {
  if (::getuid() != 0) GTEST_SKIP() << "installing into a throw-away root needs root";
  if (sh("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  const fs::path built = CORVELLA_PACKAGE_DIR;
  fs::path deb;
  for (const auto& e : fs::directory_iterator(built))
    if (e.path().extension() == ".deb" && e.path().filename().string().starts_with("corvella_")) deb = e.path();
  ASSERT_FALSE(deb.empty()) << "no package in " << built;

  char tmpl[] = "/tmp/corvella-update-route-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path work = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{work};

  // The built package, offered as the next version: unpacked, its version raised, packed again.
  const std::string current(config::version);
  const std::string next = "0.2.1";
  ASSERT_EQ(sh("dpkg-deb -R " + quoted(deb) + " " + quoted(work / "tree") + " && sed -i 's/^Version: .*/Version: " +
               next + "/' " + quoted(work / "tree/DEBIAN/control") + " && dpkg-deb -b -Zxz " + quoted(work / "tree") +
               " " + quoted(work / "next.deb") + " >/dev/null"),
            0);
  const std::string package = slurp(work / "next.deb");

  // A test key signs it for that version.
  ASSERT_EQ(sh("minisign -G -W -f -p " + quoted(work / "key.pub") + " -s " + quoted(work / "key.sec") +
               " >/dev/null 2>&1 && minisign -S -s " + quoted(work / "key.sec") + " -m " + quoted(work / "next.deb") +
               " -x " + quoted(work / "next.sig") + " -t 'timestamp:1\tversion:" + next + "' >/dev/null 2>&1"),
            0);

  corvella_testing::ServiceDouble site{corvella_testing::ServiceDouble::Options{.tls = true}};
  site.route("GET", "/downloads/desktop/latest.json", [&](const auto&) {
    json feed = {{"version", next},
                 {"notes", "The next release."},
                 {"platforms",
                  {{"linux-x86_64-deb", {{"url", site.base_url("localhost") + "/downloads/corvella_" + next + "_amd64.deb"},
                                         {"signature", Signer::base64(slurp(work / "next.sig"))}}}}}};
    return HttpResponse::json(200, feed.dump());
  });
  site.route("GET", "/downloads/corvella_" + next + "_amd64.deb", [&](const auto&) {
    HttpResponse r = HttpResponse::text(200, package);
    r.content_type = "application/vnd.debian.binary-package";
    return r;
  });

  // The throw-away root holds the running version, installed from the built package; its package
  // database lists what this machine has, so the package's dependencies hold.
  const fs::path root = work / "root";
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "var/lib/dpkg/updates");
  fs::copy_file("/var/lib/dpkg/status", root / "var/lib/dpkg/status");
  std::ofstream(root / "var/lib/dpkg/available").flush();
  ASSERT_EQ(sh("dpkg --root=" + quoted(root) + " --force-script-chrootless -i " + quoted(deb) + " >" +
               quoted(work / "first.log") + " 2>&1"),
            0)
      << slurp(work / "first.log");
  ASSERT_EQ(status_in(root, "corvella"), "install ok installed " + current);

  // The password prompt is the stand-in, found on the search path as pkexec would be.
  const std::string path = std::string(CORVELLA_STANDINS) + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("CORVELLA_TEST_DPKG_ROOT", root.c_str(), 1);

  update::Settings settings;
  settings.pubkey = Signer::base64(slurp(work / "key.pub"));
  settings.feed = site.base_url("localhost") + "/downloads/desktop/latest.json";
  settings.current = current;
  settings.ca_file = site.ca_file();
  settings.format = update::Format::deb;
  update::Pending pending;
  auto found = update::check_for_update(settings.pubkey, settings, pending, nullptr);
  ASSERT_TRUE(found.has_value()) << found.error().code;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, next);

  Leaving leaving;
  int agent_stops = 0, restarts = 0;
  update::InstallSteps steps;
  steps.leaving = &leaving;
  steps.stop_agent = [&] { ++agent_stops; };
  steps.run_blocking = [](std::function<std::expected<void, update::Failure>()> task) { return task(); };
  steps.restart = [&] { ++restarts; };
  std::vector<json> progress;
  auto done = update::update_install(pending, [&](const json& m) { progress.push_back(m); }, steps);
  ::unsetenv("CORVELLA_TEST_DPKG_ROOT");
  ASSERT_TRUE(done.has_value()) << done.error().code << "\n" << slurp(root.string() + ".pkexec.log") << slurp(root.string() + ".dpkg.log");

  EXPECT_EQ(status_in(root, "corvella"), "install ok installed " + next);
  EXPECT_TRUE(fs::is_regular_file(root / "usr/lib/corvella/corvella-desktop"));
  EXPECT_TRUE(fs::is_regular_file(root / "usr/lib/corvella/corvella-agent"));
  EXPECT_EQ(slurp(root.string() + ".pkexec.log").substr(0, 8), "dpkg -i ");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), json::array({package.size(), package.size()}));
  EXPECT_EQ(agent_stops, 1);
  EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace corvella_packaging
