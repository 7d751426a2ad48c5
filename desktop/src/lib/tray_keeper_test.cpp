#include "desktop/src/lib/tray_keeper.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace corvella_desktop::lib {
namespace {

using namespace std::chrono_literals;

// A keeper whose checks are held until the test runs them, over an icon the test registers by hand.
struct Rig {
  struct Pending {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
  };
  std::vector<Pending> pending;
  std::vector<std::chrono::milliseconds> delays;
  bool registered = false;
  int made = 0;
  std::optional<TrayKeeper> keeper;

  Rig() {
    keeper.emplace(
        TrayKeeperOptions{3s, 5},
        [this](std::chrono::milliseconds d, std::function<void()> fn) {
          delays.push_back(d);
          pending.push_back({d, std::move(fn)});
        },
        [this] { return registered; }, [this] { ++made; });
  }
  // Runs every check due now; gives how many ran.
  size_t run_checks() {
    auto due = std::move(pending);
    pending.clear();
    for (auto& p : due) p.fn();
    return due.size();
  }
};

TEST(TrayKeeper, ARegisteredIconIsLeftAlone) {
  Rig rig;
  rig.keeper->host_appeared();
  rig.registered = true;
  EXPECT_EQ(rig.run_checks(), 1u);
  EXPECT_EQ(rig.made, 0);
  EXPECT_TRUE(rig.pending.empty()) << "no further check once registered";
  // The library follows later hosts by itself.
  rig.keeper->host_vanished();
  rig.keeper->host_appeared();
  EXPECT_TRUE(rig.pending.empty());
}

TEST(TrayKeeper, AnIconThatNeverRegistersIsMadeAgainWithGrowingWaitsThenGivenUp) {
  Rig rig;
  rig.keeper->host_appeared();
  while (rig.run_checks() > 0) {
  }
  EXPECT_EQ(rig.made, 5);
  EXPECT_EQ(rig.keeper->remakes(), 5);
  EXPECT_EQ(rig.delays, (std::vector<std::chrono::milliseconds>{3s, 6s, 12s, 24s, 48s, 96s}));
}

TEST(TrayKeeper, RemakingStopsOnceTheIconRegistered) {
  Rig rig;
  rig.keeper->host_appeared();
  rig.run_checks();
  EXPECT_EQ(rig.made, 1);
  rig.registered = true;
  rig.run_checks();
  EXPECT_EQ(rig.made, 1);
  EXPECT_TRUE(rig.pending.empty());
}

TEST(TrayKeeper, NoHostNoRemake) {
  Rig rig;
  EXPECT_TRUE(rig.pending.empty()) << "nothing is checked before a host is seen";
  rig.keeper->host_appeared();
  rig.keeper->host_vanished();
  rig.run_checks();
  EXPECT_EQ(rig.made, 0) << "the host went before the check";

  // It comes back: the old check is void, the new one counts.
  rig.keeper->host_appeared();
  rig.keeper->host_vanished();
  rig.keeper->host_appeared();
  EXPECT_EQ(rig.run_checks(), 2u);
  EXPECT_EQ(rig.made, 1);
}

TEST(TrayKeeper, ACheckAfterTheKeeperWentDoesNothing) {
  Rig rig;
  rig.keeper->host_appeared();
  rig.keeper.reset();
  rig.run_checks();
  EXPECT_EQ(rig.made, 0);
}

}  // namespace
}  // namespace corvella_desktop::lib
