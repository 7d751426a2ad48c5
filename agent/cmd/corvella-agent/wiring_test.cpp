// The cards taken for a piece of work go back however the work ends, and a fault ends only it.
#include "agent/cmd/corvella-agent/wiring.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "agent/cardlock/cardlock.h"
#include "agent/guard/testsupport.h"

using namespace corvella_agent;
using namespace corvella_agent::cli;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

TEST(Wiring, CardsGoBackWhenTheWorkThrows) {
  guard::testing::TempDir dir("wiring");
  cardlock::Guard cards;
  cards.Dir = dir.path();
  cards.Poll = 10ms;
  TakeCards take = [&](const common::ContextPtr& ctx) { return cards.Acquire(ctx, 1s); };
  const std::string lock = cards.file(0);
  auto ctx = common::Context::background();

  struct Case {
    std::string what;
    bool throws;
  };
  for (const auto& c : std::vector<Case>{{"returns", false}, {"throws", true}}) {
    auto body = [&] {
      EXPECT_TRUE(fs::exists(lock)) << "the cards are held while the work runs";
      if (c.throws) throw std::runtime_error("the work broke");
    };
    Task run = [&](const common::ContextPtr&, const std::string&, const std::string&) { body(); };
    std::vector<std::string> refused;
    auto refuse = [&](const std::string& id, const std::string&) { refused.push_back(id); };

    SCOPED_TRACE(c.what + ": job");
    EXPECT_NO_THROW(job_task(nullptr, [] { return false; }, take, refuse, run)(ctx, "j-1", "{}"));
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(refused.empty());

    SCOPED_TRACE(c.what + ": session");
    EXPECT_NO_THROW(session_task(nullptr, take, run)(ctx, "s-1", "{}"));
    EXPECT_FALSE(fs::exists(lock));

    SCOPED_TRACE(c.what + ": gpu- workload");
    link::Workload work = [&](const common::ContextPtr&, const nlohmann::json&) -> common::Result<nlohmann::json> {
      body();
      return nlohmann::json::object();
    };
    auto got = reporting(holding_cards(work, take), nullptr, "workload gpu-x")(ctx, nullptr);
    EXPECT_EQ(got.has_value(), !c.throws);
    if (c.throws) {
      EXPECT_EQ(got.error().text, "the workload crashed");
    }
    EXPECT_FALSE(fs::exists(lock));
  }
}

}  // namespace
