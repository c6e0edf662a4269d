#include "cmd/ssh/known_hosts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/ssh/ssh_keys.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/base64.h"
#include "util/hash.h"

namespace torvane {
namespace {

using testing::read_file;
using testing::write_file;

SshKeyPtr generate(ssh_keytypes_e type) {
  ssh_key key = nullptr;
  const int bits = type == SSH_KEYTYPE_ECDSA_P256 ? 256 : 0;
  EXPECT_EQ(ssh_pki_generate(type, bits, &key), SSH_OK);
  return SshKeyPtr(key);
}

// "type base64" as a known_hosts line writes it.
std::string text_of(ssh_key key) {
  char* base64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(key, &base64), SSH_OK);
  std::string out = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + base64;
  ssh_string_free_char(base64);
  return out;
}

std::string hashed(const std::string& name, const std::string& salt) {
  const Sha1Digest mac = hmac_sha1(salt, name);
  return "|1|" + base64_encode(salt) + "|" +
         base64_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

class KnownHostsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home.path() / ".ssh" / "known_hosts"; }
  void put(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    write_file(file(), text);
  }

  testing::TempDir home;
  testing::ScopedEnv profile{"USERPROFILE", home.path().string()};
  SshKeyPtr server = generate(SSH_KEYTYPE_ED25519);
  SshKeyPtr other_same_type = generate(SSH_KEYTYPE_ED25519);
  SshKeyPtr other_type = generate(SSH_KEYTYPE_ECDSA_P256);
};

TEST_F(KnownHostsTest, LookupTable) {
  const std::string key = text_of(server.get());
  const std::string changed = text_of(other_same_type.get());
  const std::string ecdsa = text_of(other_type.get());
  struct Case {
    const char* what;
    std::string host;
    std::uint16_t port;
    std::string file;
    bool accepted;
    bool appended;  // the host was learned
  };
  const std::vector<Case> cases = {
      {"listed", "h", 22, "h " + key + "\n", true, false},
      {"listed with a comment", "h", 22, "h " + key + " me@box\n", true, false},
      {"listed with CRLF", "h", 22, "h " + key + "\r\n", true, false},
      {"several names", "h", 22, "a,h,b " + key + "\n", true, false},
      {"bracketed port", "h", 2222, "[h]:2222 " + key + "\n", true, false},
      {"bare name does not match another port", "h", 2222, "h " + changed + "\n", true, true},
      {"hashed bare name", "h", 22, hashed("h", "saltsaltsaltsaltsalt") + " " + key + "\n", true, false},
      {"hashed bracketed name", "h", 2200, hashed("[h]:2200", "0123456789abcdefghij") + " " + key + "\n", true, false},
      {"changed key", "h", 22, "h " + changed + "\n", false, false},
      {"changed key listed after the right one", "h", 22, "h " + key + "\nh " + changed + "\n", false, false},
      {"changed key listed before the right one", "h", 22, "h " + changed + "\nh " + key + "\n", false, false},
      {"only another type", "h", 22, "h " + ecdsa + "\n", false, false},
      {"another type and the right key", "h", 22, "h " + ecdsa + "\nh " + key + "\n", true, false},
      {"case matters", "H", 22, "h " + key + "\n", true, true},
      // Host patterns as OpenSSH matches them, and the two markers.
      {"a wildcard lists every host", "h", 22, "* " + changed + "\n", false, false},
      {"a domain pattern", "a.example", 22, "*.example " + changed + "\n", false, false},
      {"a domain pattern with the right key", "a.example", 22, "*.example " + key + "\n", true, false},
      {"a domain pattern for other hosts", "a.example.org", 22, "*.example " + changed + "\n", true, true},
      {"? is one character", "h1", 22, "h? " + changed + "\n", false, false},
      {"? is exactly one character", "h12", 22, "h? " + changed + "\n", true, true},
      {"a pattern over the bracketed port", "h", 2222, "[h]:22?? " + changed + "\n", false, false},
      {"a negation rules the line out", "h", 22, "*,!h " + changed + "\n", true, true},
      {"a negation of another host", "h", 22, "*,!g " + changed + "\n", false, false},
      {"a negated pattern", "hx", 22, "h*,!hx* " + changed + "\n", true, true},
      {"a certificate authority is no plain key", "h", 22, "@cert-authority h " + changed + "\n", true, true},
      {"a certificate authority's key is not listed", "h", 22, "@cert-authority h " + key + "\n", true, true},
      {"revoked for this host", "h", 22, "@revoked h " + key + "\nh " + key + "\n", false, false},
      {"revoked under another name", "h", 22, "@revoked g " + key + "\n", false, false},
      {"revoked for a host not listed", "new", 22, "@revoked * " + key + "\n", false, false},
      {"another key revoked", "h", 22, "@revoked h " + changed + "\nh " + key + "\n", true, false},
      {"an unknown marker", "h", 22, "@other h " + changed + "\n", true, true},
      {"comments and empty lines", "h", 22, "# h " + changed + "\n\nh " + key + "\n", true, false},
      {"two spaces: the key field is empty", "h", 22, "h  " + key + "\n", false, false},
      {"tabs do not split", "h", 22, "h\t" + changed + "\n", true, true},
      {"a damaged line for another host", "h", 22, "g ssh-ed25519 !!!\nh " + key + "\n", true, false},
      {"a damaged line for this host", "h", 22, "h ssh-ed25519 AAAA\n", false, false},
      {"invalid UTF-8 anywhere", "h", 22, "g ssh-ed25519 \xFF\nh " + key + "\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.file);
    EXPECT_EQ((SshClientHandler{c.host, c.port}.check_server_key(server.get())), c.accepted);
    const std::string after = read_file(file());
    if (c.appended) {
      EXPECT_EQ(after, c.file + known_hosts_name(c.host, c.port) + " " + key + "\n");
    } else {
      EXPECT_EQ(after, c.file);
    }
  }
}

TEST_F(KnownHostsTest, LearningCreatesTheFolderAndKeepsLinesWhole) {
  const std::string key = text_of(server.get());
  ASSERT_TRUE((SshClientHandler{"new.example", 22}.check_server_key(server.get())));
  EXPECT_EQ(read_file(file()), "\nnew.example " + key + "\n");
  EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  put("g " + key);  // no line break at the end
  ASSERT_TRUE((SshClientHandler{"h", 2222}.check_server_key(server.get())));
  EXPECT_EQ(read_file(file()), "g " + key + "\n[h]:2222 " + key + "\n");
}

TEST_F(KnownHostsTest, AFileThatCannotBeReadRefusesEveryHost) {
  std::filesystem::create_directories(file());  // a folder where the file belongs
  EXPECT_FALSE((SshClientHandler{"h", 22}.check_server_key(server.get())));
}

TEST_F(KnownHostsTest, KnownKeyTypesComeInFileOrder) {
  put("h " + text_of(other_type.get()) + "\ng " + text_of(other_same_type.get()) + "\nh " +
      text_of(server.get()) + "\n");
  EXPECT_EQ(known_host_key_algorithms("h", 22),
            (std::vector<std::string>{"ecdsa-sha2-nistp256", "ssh-ed25519"}));
  EXPECT_TRUE(known_host_key_algorithms("g", 2222).empty());
}

TEST_F(KnownHostsTest, TheHomeFolderComesFromTheEnvironmentThenTheAccount) {
  EXPECT_EQ(known_hosts_path(), file());
  profile.set("");
  auto fallback = [] {
    testing::ScopedEnv no_home("HOME", std::nullopt);
    return known_hosts_path();
  }();
  ASSERT_TRUE(fallback.has_value());  // the account's home from the user database
  EXPECT_EQ(fallback->filename(), "known_hosts");
  EXPECT_NE(*fallback, file());
}

}  // namespace
}  // namespace torvane
