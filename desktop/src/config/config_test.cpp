#include "desktop/src/config/config.h"

#include <gtest/gtest.h>

namespace corvella_desktop::config {
namespace {

TEST(UpdaterPubkey, TakesOnlyANonBlankText) {
  struct Case {
    const char* name;
    nlohmann::json updater;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"absent", {{"endpoints", nlohmann::json::array()}}, std::nullopt},
      {"not a text", {{"pubkey", 12}}, std::nullopt},
      {"null", {{"pubkey", nullptr}}, std::nullopt},
      {"empty", {{"pubkey", ""}}, std::nullopt},
      {"white space only", {{"pubkey", " \n\t "}}, std::nullopt},
      {"trimmed", {{"pubkey", "  dW50cnVzdGVk\n"}}, std::string("dW50cnVzdGVk")},
      // Unicode white space counts too: no-break space, em space, ideographic space, line separator.
      {"Unicode white space trimmed", {{"pubkey", "\u00a0\u2003dW50cnVzdGVk\u3000\u2028"}}, std::string("dW50cnVzdGVk")},
      {"Unicode white space only", {{"pubkey", "\u00a0\u2003\u205f"}}, std::nullopt},
      {"updater not an object", nlohmann::json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updater_pubkey(c.updater), c.want);
  }
}

TEST(UpdaterPubkey, ThisBuildHasUpdatesOff) {
  EXPECT_EQ(updater_pubkey(), std::nullopt);
  EXPECT_EQ(updater_settings().at("requireSignedVersion"), true);
  EXPECT_TRUE(updater_settings().at("endpoints").empty());
}

TEST(ContentSecurityPolicy, AddsTheScriptDigestAsAHashSource) {
  EXPECT_EQ(content_security_policy("sha256-abc="),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src ipc:; script-src 'self' 'sha256-abc='");
  EXPECT_EQ(content_security_policy(""), std::string(base_policy));
}

}  // namespace
}  // namespace corvella_desktop::config
