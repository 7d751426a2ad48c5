// A session bus without any Secret Service: every use of the token answers credential_store.
#include <gtest/gtest.h>

#include "desktop/src/api/base_url.h"
#include "desktop/src/session/account.h"
#include "desktop/src/session/keyring.h"
#include "testing/keyring/private_bus.h"

namespace corvella_desktop::session {
namespace {

TEST(NoKeyring, EveryUseOfTheTokenIsCredentialStore) {
  corvella_testing::PrivateBus bus(false);
  if (!bus.trouble().empty()) GTEST_SKIP() << bus.trouble();
  KeyringStore store;
  EXPECT_FALSE(store.get());
  EXPECT_FALSE(store.set("t"));
  auto token = session_token(store);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), (CommandError{"credential_store", 0, std::nullopt}));

  // Nothing listens at this address: a request sent would be a network failure, not this one.
  Session session(api::api_base_of("http://127.0.0.1:9"), api::Client::build().value(),
                  std::make_shared<KeyringStore>());
  auto view = session_view(session);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().code, "credential_store");
  auto out = sign_out(session);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "credential_store");
}

}  // namespace
}  // namespace corvella_desktop::session
