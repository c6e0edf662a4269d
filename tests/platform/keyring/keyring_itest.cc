// The credential store against a real Secret Service: gnome-keyring, unlocked, on a private
// session bus (scripts/with-test-services.sh provides both).
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <utility>

#include "cmd/settings/settings_file.h"
#include "platform/keyring/credential_store.h"
#include "support/command_output.h"
#include "support/secret_tool.h"
#include "support/temp_dir.h"
#include "support/env_data_folder.h"

namespace torvane {
namespace {

constexpr auto& items = testing::secret_tool_items;

testing::CommandRun lookup(const std::string& account) {
  return testing::run_command("secret-tool lookup service torvane account '" + account + "'");
}

class KeyringIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no D-Bus session: run under scripts/with-test-services.sh";
    }
    ::unsetenv("TORVANE_NO_KEYRING");
  }
  void TearDown() override {
    // Every test leaves the store usable: nothing here may time out or fail.
    EXPECT_FALSE(keyring->disabled());
  }

  // The store start-up makes.
  std::unique_ptr<CredentialStore> keyring = make_secret_service_store();
};

TEST_F(KeyringIntegrationTest, StoreReplaceReadAndDelete) {
  const std::string account = "itest-round-trip";
  ASSERT_TRUE(keyring->set(account, "first"));
  ASSERT_TRUE(keyring->set(account, "second ü 😀"));
  KeyringRead read = keyring->get(account);
  EXPECT_EQ(read.status, KeyringStatus::Found) << read.reason;
  EXPECT_EQ(read.secret, "second ü 😀");
  EXPECT_EQ(lookup(account).out, "second ü 😀");
  // Replaced, not added: one item for the account.
  EXPECT_EQ(items(account), 1u);

  keyring->remove(account);
  EXPECT_EQ(keyring->get(account).status, KeyringStatus::NoEntry);
  EXPECT_NE(lookup(account).status, 0);
  keyring->remove(account);  // no entry: not a failure
}

TEST_F(KeyringIntegrationTest, ReadsWhatOtherToolsStored) {
  ASSERT_EQ(testing::run_command("printf 'from the tool' | secret-tool store --label=t service torvane account "
                "itest-tool").status,
            0);
  EXPECT_EQ(keyring->get("itest-tool").secret, "from the tool");
  keyring->remove("itest-tool");

  // Bytes that are not UTF-8 are a failed read, but the store stays usable.
  ASSERT_EQ(testing::run_command("printf '\\377\\376' | secret-tool store --label=t service torvane account "
                "itest-bytes").status,
            0);
  EXPECT_EQ(keyring->get("itest-bytes").status, KeyringStatus::Failed);
  EXPECT_FALSE(keyring->disabled());
  keyring->remove("itest-bytes");
  EXPECT_EQ(keyring->get("itest-bytes").status, KeyringStatus::NoEntry);
}

// No length limit but the Secret Service's own: an RSA 4096 key's Base64 (about 3,200
// characters), a 2,000-character password, a long profile's account.
TEST_F(KeyringIntegrationTest, LongSecretsAndAccountsAreStoredWhole) {
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xF0\x9F\x98\x80";
  const std::pair<std::string, std::string> cases[] = {
      {"itest-key", std::string(3300, 'k')},
      {"itest-password", std::string(2000, 'p')},
      {"itest-wide", wide},
      {"itest-" + std::string(600, 'a'), "pw"},
  };
  for (const auto& [account, secret] : cases) {
    SCOPED_TRACE(account.substr(0, 20));
    ASSERT_TRUE(keyring->set(account, secret));
    EXPECT_EQ(keyring->get(account).secret, secret);
    EXPECT_EQ(lookup(account).out, secret);
    keyring->remove(account);
    EXPECT_EQ(items(account), 0u);
  }
}

// Items another tool wrote for the same account (other attributes, so no replace) would answer
// a lookup in place of the one written: after a write the account has one item, the new one.
TEST_F(KeyringIntegrationTest, AWriteLeavesOneItemForItsAccount) {
  const std::string account = "itest-one-item";
  ASSERT_EQ(testing::run_command("printf stale | secret-tool store --label=t service torvane account " + account).status, 0);
  ASSERT_EQ(testing::run_command("printf other | secret-tool store --label=t service torvane account " + account +
                " origin elsewhere").status,
            0);
  ASSERT_EQ(items(account), 2u);
  ASSERT_TRUE(keyring->set(account, "fresh"));
  EXPECT_EQ(items(account), 1u);
  EXPECT_EQ(lookup(account).out, "fresh");
  ASSERT_TRUE(keyring->set(account, "fresh"));  // the same secret again: still the one item
  EXPECT_EQ(items(account), 1u);
  keyring->remove(account);
  EXPECT_EQ(items(account), 0u);
}

TEST_F(KeyringIntegrationTest, SettingsTokenGoesToTheStoreAndComesBack) {
  testing::TempDir appdata;
  ::setenv("APPDATA", appdata.path().c_str(), 1);
  Settings settings = settings_default();
  settings.etapi_enabled = true;
  settings.etapi_token = make_agent_token();
  ASSERT_TRUE(write_settings_file(testing::env_data_folder(), *keyring, settings));
  EXPECT_EQ(lookup("etapi-token").out, settings.etapi_token);
  AppFlags flags;
  EXPECT_EQ(load_settings_state(testing::env_data_folder(), *keyring, flags).settings, settings);
  EXPECT_FALSE(flags.token_keyring_failed);

  settings.etapi_token.wipe();
  ASSERT_TRUE(write_settings_file(testing::env_data_folder(), *keyring, settings));
  EXPECT_NE(lookup("etapi-token").status, 0);
  ::unsetenv("APPDATA");
}

}  // namespace
}  // namespace torvane
