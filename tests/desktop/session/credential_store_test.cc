// The credential store against a real Secret Service: GNOME Keyring in a
// private D-Bus session (tests/session/run.sh --keyring), and the store's
// text when no Secret Service answers.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "desktop/state_root.h"
#include "desktop/uuid.h"

namespace tessel {
namespace {

bool without_service() {
  return std::getenv("TESSEL_NO_SECRET_SERVICE") != nullptr;
}

TEST(CredentialStore, RoundTripKeepsOnlyTheLastSecret) {
  if (without_service()) GTEST_SKIP() << "needs the Secret Service";
  const std::string user = "user-" + new_uuid_v4();
  ASSERT_TRUE(store_credential(user, "first secret, ça va"));
  EXPECT_EQ(*load_credential(user), "first secret, ça va");
  ASSERT_TRUE(store_credential(user, std::string("second\0secret", 13)));
  EXPECT_EQ(*load_credential(user), std::string("second\0secret", 13));
  // Another user of the same service is another entry.
  const std::string other = "other-" + new_uuid_v4();
  ASSERT_TRUE(store_credential(other, ""));
  EXPECT_EQ(*load_credential(other), "");
  EXPECT_EQ(*load_credential(user), std::string("second\0secret", 13));
}

TEST(CredentialStore, UserNeverStoredIsTheStoresText) {
  if (without_service()) GTEST_SKIP() << "needs the Secret Service";
  Result<std::string> missing = load_credential("never-" + new_uuid_v4());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No credential is stored for this service and user");
}

TEST(CredentialStoreWithoutService, FailuresAreTheBusText) {
  if (!without_service()) GTEST_SKIP() << "runs on a bus without any Secret Service";
  const std::string unknown =
      "The name org.freedesktop.secrets was not provided by any .service files";
  Result<std::string> loaded = load_credential("backend");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), unknown);
  Status stored = store_credential("backend", "secret-never-shown");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), unknown);
}

}  // namespace
}  // namespace tessel
