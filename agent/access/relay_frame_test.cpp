#include "agent/access/relay_frame.h"

#include <gtest/gtest.h>

namespace corvella_agent::access {
namespace {

TEST(RelayFrame, TheIdIsAWholeNumberThatFits) {
  struct Case {
    std::string frame;
    std::optional<int64_t> id;  // none: the frame does not read
  };
  const Case cases[] = {
      {R"({"t":"http","id":7})", 7},
      {R"({"t":"http","id":null})", 0},
      {R"({"t":"http"})", 0},
      {R"({"t":"http","id":-9223372036854775808})", INT64_MIN},
      {R"({"t":"http","id":9223372036854775807})", INT64_MAX},
      {R"({"t":"http","id":9223372036854775808})", std::nullopt},
      {R"({"t":"http","id":-92233720368547758108})", std::nullopt},
      {R"({"t":"http","id":1e300})", std::nullopt},
      {R"({"t":"http","id":1.5})", std::nullopt},
      {R"({"t":"http","id":"7"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = read_relay_frame(c.frame);
    ASSERT_EQ(f.has_value(), c.id.has_value()) << c.frame;
    if (f) EXPECT_EQ(f->id, *c.id) << c.frame;
  }
}

}  // namespace
}  // namespace corvella_agent::access
