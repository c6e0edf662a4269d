// Certificates made by the openssl program, imported through the headless driver: the key id
// the overview shows is the one openssl computes from the public key.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/command_output.h"
#include "support/driver.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace torvane {
namespace {

using testing::run_driver;
using testing::shell_quote;
using testing::TempDir;

std::string run(const TempDir& dir, const std::string& command) {
  testing::CommandRun ran =
      testing::run_command("cd " + shell_quote(dir.path().string()) + " && (" + command + ") 2>/dev/null");
  EXPECT_EQ(ran.status, 0) << command;
  return std::move(ran.out);
}

std::string openssl_key_id(const TempDir& dir, const std::string& pem) {
  return run(dir, "openssl x509 -in " + pem +
                      " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r | cut -c1-64 | tr -d \"\\n\"");
}

json::Value ok_value(const std::string& line) {
  auto value = json::read_value(line);
  EXPECT_TRUE(value && value->contains("ok")) << line;
  return value ? (*value)["ok"] : json::Value();
}

TEST(TrustedCertsDriver, ImportedPemAndDerShowOpensslsKeyIdUntilRemoved) {
  TempDir dir;
  run(dir, "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ada.key "
           "-out ada.pem -subj /CN=Ada -days 30 && "
           "openssl req -x509 -newkey rsa:2048 -nodes -keyout bob.key -out bob.pem "
           "-subj '/O=Bob Org/CN=Bob' -days 30 -addext keyUsage=digitalSignature && "
           "openssl x509 -in bob.pem -outform DER -out bob.cer");
  const std::string ada_key = openssl_key_id(dir, "ada.pem");
  const std::string bob_key = openssl_key_id(dir, "bob.pem");
  ASSERT_EQ(ada_key.size(), 64u);
  const std::string not_after = run(dir, "date -u -d \"$(openssl x509 -in bob.pem -noout -enddate | cut -d= -f2)\" +%s");

  const auto path_of = [&](const std::string& name) { return (dir.path() / name).string(); };
  const std::vector<std::pair<std::string, std::string>> env{{"APPDATA", path_of("appdata")},
                                                             {"TORVANE_NO_KEYRING", "1"}};
  auto session = run_driver(
      {
          R"({"cmd":"trust_overview","args":{}})",
          R"({"dialog":"Allow"})",
          R"({"cmd":"trust_import_cert","args":{"path":")" + path_of("ada.pem") + R"("}})",
          R"({"dialog":"Allow"})",
          R"({"cmd":"trust_import_cert","args":{"path":")" + path_of("bob.cer") + R"("}})",
          R"({"cmd":"trust_overview","args":{}})",
          R"({"cmd":"trust_remove_cert","args":{"keyId":")" + ada_key + R"("}})",
          R"({"cmd":"trust_overview","args":{}})",
      },
      env);
  ASSERT_EQ(session.exit_code, 0);
  ASSERT_EQ(session.lines.size(), 6u);
  EXPECT_EQ(session.lines[0], R"({"ok":{"trusted_certs":[],"trusted_document_count":0}})");
  EXPECT_EQ(session.lines[1], R"({"ok":null})");
  EXPECT_EQ(session.lines[2], R"({"ok":null})");

  const json::Value both = ok_value(session.lines[3])["trusted_certs"];
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["name"], "Ada");
  EXPECT_EQ(both[0]["key_id"], ada_key);
  EXPECT_EQ(both[1]["name"], "Bob");
  EXPECT_EQ(both[1]["key_id"], bob_key);
  EXPECT_EQ(both[1]["ca"], false);
  EXPECT_EQ(std::to_string(both[1]["expires_at"].get<std::uint64_t>()) + "\n", not_after);
  std::string fingerprint;
  for (int i = 0; i < 8; ++i) fingerprint += (i ? ":" : "") + bob_key.substr(i * 4, 4);
  EXPECT_EQ(both[1]["fingerprint"], fingerprint);

  EXPECT_EQ(session.lines[4], R"({"ok":null})");
  const json::Value left = ok_value(session.lines[5])["trusted_certs"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["key_id"], bob_key);
}

}  // namespace
}  // namespace torvane
