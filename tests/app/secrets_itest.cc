// Secrets of every length through the driver into a real Secret Service (gnome-keyring under
// scripts/with-test-services.sh): the data files keep references only, and the store holds one
// entry per account.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/driver.h"
#include "support/secret_tool.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::command_output;
using testing::run_driver;
using testing::shell_quote;
using testing::TempDir;
constexpr auto& lookup = testing::secret_tool_lookup;
constexpr auto& items = testing::secret_tool_items;

// Each test has its own data folder, but the keyring belongs to the session, so entries in it
// outlive a single driver run. That lets a test write in one `drive` call and read back in the
// next.
class SecretsInTheKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so nothing is started without a
    // session bus.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no D-Bus session: run under scripts/with-test-services.sh";
    }
  }

  // The driver over this test's data folder and the session's keyring.
  std::vector<std::string> drive(const std::vector<std::string>& lines) {
    // One driver run takes all the lines and must answer each with one line. The checks here don't
    // stop the test, as a function that returns a value can't use ASSERT, so callers check the
    // size before they index the replies.
    auto run = run_driver(lines, {{"APPDATA", appdata.path().string()}});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.lines.size(), lines.size());
    for (const auto& line : run.lines) EXPECT_TRUE(line.starts_with(R"({"ok")")) << line.substr(0, 300);
    return run.lines;
  }

  // Fails for each data file that holds `secret` (or its first 64 bytes).
  void expect_in_no_data_file(const std::string& secret) {
    // A secret of up to 64 bytes is searched for whole. For a longer one the head is enough, so a
    // file holding a cut copy is caught too. An empty secret would be found in every file, and the
    // data folder must exist by now, or the iterator throws.
    const std::string head = secret.substr(0, 64);
    for (const auto& entry : fs::recursive_directory_iterator(data())) {
      if (!entry.is_regular_file()) continue;
      const std::string text = testing::read_file(entry.path());
      EXPECT_EQ(text.find(head), std::string::npos) << entry.path();
    }
  }

  fs::path data() const { return appdata.path() / "torvane"; }
  json::Value data_file(const std::string& name) const {
    return json::read_value(testing::read_file(data() / name)).value();
  }

  TempDir appdata;
  // Holds the openssl files and the decoded keys. It is apart from `appdata` because key material
  // written there would trip `expect_in_no_data_file`.
  TempDir work;
};

// The public key of a DER PKCS#8 key given as Base64, and of a PEM certificate, by openssl.
std::string public_key_of_stored_key(const fs::path& dir, const std::string& base64) {
  testing::write_file(dir / "stored.b64", base64);
  return command_output("cd " + shell_quote(dir.string()) +
                        " && base64 -d stored.b64 > stored.der && openssl pkey -inform DER -in "
                        "stored.der -pubout")
      .value_or("no key");
}
// `pem` goes into the shell command unquoted, so it must be a plain file name in `dir`. The
// fallback text differs from the one for a stored key, so two failed openssl runs never compare as
// equal.
std::string public_key_of_certificate(const fs::path& dir, const std::string& pem) {
  return command_output("cd " + shell_quote(dir.string()) + " && openssl x509 -in " + pem +
                        " -pubkey -noout")
      .value_or("no certificate");
}

TEST_F(SecretsInTheKeyring, ImportedRsaKeysReplaceTheCreatedKeyInTheStore) {
  // Both sizes share one data folder and one account, so the 4096 round starts with the RSA key of
  // the 2048 round in place.
  for (const char* bits : {"2048", "4096"}) {
    SCOPED_TRACE(bits);
    const std::string name = std::string("rsa") + bits;
    ASSERT_TRUE(command_output("cd " + shell_quote(work.path().string()) +
                               " && openssl req -x509 -newkey rsa:" + bits + " -nodes -keyout " + name +
                               ".key -out " + name + ".pem -days 30 -subj /CN=" + name + " 2>/dev/null" +
                               " && openssl pkcs12 -export -inkey " + name + ".key -in " + name +
                               ".pem -out " + name + ".p12 -passout pass:secret"));
    const std::string p12 = (work.path() / (name + ".p12")).string();
    // Creating an identity first fills the account, so the import below has a key to replace.
    drive({R"({"cmd":"identity_create","args":{"name":"First","organisation":"","email":""}})"});
    const std::optional<std::string> created = lookup("signing-identity-key");
    ASSERT_TRUE(created);

    const auto replies = drive({R"({"cmd":"identity_import","args":{"path":)" + json::Value(p12).dump() +
                                R"(,"password":"secret"}})"});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(json::read_value(replies[0]).value()["ok"]["key_type"], "RSA");

    const json::Value file = data_file("signing_identity.json");
    EXPECT_EQ(file["key"], "");
    EXPECT_EQ(file["key_ref"], "keyring:signing-identity-key");
    const std::optional<std::string> stored = lookup("signing-identity-key");
    ASSERT_TRUE(stored);
    // The store holds Base64 of DER and the work folder holds PEM, so the keys are compared by the
    // public half that openssl prints for each.
    EXPECT_EQ(public_key_of_stored_key(work.path(), *stored),
              public_key_of_certificate(work.path(), name + ".pem"));
    EXPECT_EQ(items("signing-identity-key"), 1u);
    expect_in_no_data_file(*stored);
    // The replaced key must not linger in a data file either.
    expect_in_no_data_file(*created);

    // A new run reads the key back from the store.
    const auto info = drive({R"({"cmd":"identity_info","args":{}})"});
    ASSERT_EQ(info.size(), 1u);
    // The name comes from the certificate's subject, such as CN=rsa2048, and no longer from the
    // created identity, "First".
    EXPECT_EQ(json::read_value(info[0]).value()["ok"]["name"], name);
  }
}

TEST_F(SecretsInTheKeyring, LongPasswordsAndLongProfileNamesKeepTheirPasswordsInTheStore) {
  std::string password;
  // Adds one letter a step, a to z and round again, so it stops at exactly 2000 characters.
  for (int i = 0; password.size() < 2000; ++i) password += static_cast<char>('a' + i % 26);
  struct Case {
    std::string name;
    std::string password;
  };
  const Case cases[] = {
      {"long password", password},
      {std::string(600, 'n'), "short"},
  };
  json::Value profiles = json::Value::array();
  for (const Case& c : cases) {
    profiles.push_back(json::Value::parse(R"({"host":"example.org","user":"ada","port":22,
        "auth_type":"password","identity_file":""})"));
    profiles.back()["name"] = c.name;
    profiles.back()["password"] = c.password;
  }
  drive({R"({"cmd":"save_ssh_profiles","args":{"profiles":)" + profiles.dump() + "}}"});

  const json::Value file = data_file("ssh_profiles.json");
  ASSERT_EQ(file.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name.substr(0, 20));
    // Host, user and port are the same in both profiles, so only the name keeps their accounts
    // apart. With the 600-letter name the account is 623 characters long.
    const std::string account = "ssh:ada@example.org:22/" + c.name;
    EXPECT_EQ(file[i]["password"], "");
    EXPECT_EQ(file[i]["password_ref"], "keyring:" + account);
    EXPECT_EQ(lookup(account), c.password);
    EXPECT_EQ(items(account), 1u);
    // "short" is left to the empty `password` field above, since so common a word could stand in a
    // file by chance.
    if (c.password.size() > 64) expect_in_no_data_file(c.password);
  }

  // A new run restores them.
  const auto read = drive({R"({"cmd":"get_ssh_profiles","args":{}})"});
  ASSERT_EQ(read.size(), 1u);
  const json::Value listed = json::read_value(read[0]).value()["ok"];
  ASSERT_EQ(listed.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(listed[i]["password"], cases[i].password);
}

}  // namespace
}  // namespace torvane
