// Identities made and read by the openssl command-line tool, and the commands through the
// headless driver.
#include <gtest/gtest.h>

#include "platform/shell/recording_shell.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/identity/identity_commands.h"
#include "cmd/identity/identity_fixture.h"
#include "lib/access/checked_path_fixture.h"
#include "lib/x509/der.h"
#include "support/command_output.h"
#include "support/driver.h"
#include "util/base64.h"
#include "util/json.h"
#include "support/env_data_folder.h"

namespace torvane {
namespace {

// The gate asks through a shell; these imports are of scratch files, which need no grant.
Shell& import_shell() {
  // One shell is built on first use and lives until the process ends, so the imports of all the
  // tests here go through the same object.
  static RecordingShell shell;
  return shell;
}
PathGate& import_gate() {
  // The data and home folders are read from the environment once, at the first import. A test that
  // changed them later would still get a gate for the old folders.
  static PathGate gate(testing::env_data_folder(), testing::env_home_folder());
  return gate;
}
// The import as its row runs it: the path passes the gate, then the body reads it.
Result<std::string> import_file(IdentityState& identity, const std::string& path, std::string password) {
  // A refusal by the gate leaves here as the import's own error, so callers compare one message
  // whichever of the two steps refused.
  const auto arg = TV_TRY(testing::passed_arg<AccessKind::Read>(import_gate(), import_shell(), path));
  return identity_import(identity, arg, std::move(password));
}

namespace fs = std::filesystem;
using testing::IdentityTest;
using testing::read_file;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

// Runs a shell command in `dir`; its standard output, or a failed assertion.
std::string run(const fs::path& dir, const std::string& command) {
  // The parentheses put the whole command under one redirection: with a pipe or an && chain, the
  // errors of its earlier parts land in the file too, not just those of the last. The file is
  // named stderr inside `dir` and is overwritten by the next run.
  const std::string full = "cd " + shell_quote(dir.string()) + " && (" + command + ") 2>" +
                           shell_quote((dir / "stderr").string());
  testing::CommandRun ran = testing::run_command(full);
  // This check does not stop the test, so the caller goes on with whatever was printed. A pipe
  // reports the status of its last command, so an earlier part that fails shows up in the output
  // instead.
  EXPECT_EQ(ran.status, 0) << command << "\n" << read_file(dir / "stderr");
  return std::move(ran.out);
}

// The SHA-256 of the public key in DER form, not of the certificate, cut to its first 16 bytes.
// sha256sum prints 64 hex digits; digits 0-3, 4-7 and so on up to 28-31 become eight groups, so
// 0123456789ab... gives 0123:4567:89ab:... with 39 characters in all.
std::string fingerprint_by_openssl(const fs::path& dir, const std::string& cert_pem) {
  std::string hex = run(dir, "openssl x509 -in " + cert_pem +
                                 " -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum");
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) out += ":";
    out += hex.substr(static_cast<std::size_t>(i) * 4, 4);
  }
  return out;
}

class ImportTest : public IdentityTest {
 protected:
  // A key and a certificate valid from now for 30 days, with extra req options.
  void make_pair(const std::string& name, const std::string& key_options, const std::string& extra) {
    // -nodes leaves the key file without a passphrase, so the later export can read it unattended.
    // The name serves as file stem and as commonName, and goes into the shell unquoted along with
    // the options, so it has to be a plain word.
    run(work.path(), "openssl req -x509 -newkey " + key_options + " -nodes -keyout " + name +
                         ".key -out " + name + ".pem -days 30 -subj '/CN=" + name + "/O=Org' " +
                         extra);
  }
  std::string p12(const std::string& name, const std::string& options) {
    // The counter runs across all names, so two exports of one key never share a file: ada-1.p12,
    // then ada-2.p12, then enc-3.p12. Test tables can therefore hold several bundles at once.
    const std::string file = name + "-" + std::to_string(++files_) + ".p12";
    run(work.path(), "openssl pkcs12 -export " + options + " -out " + file + " -passout pass:secret");
    return (work.path() / file).string();
  }
  // Folds success and failure into one string, so a table can state the whole outcome and compare
  // it in one step. The default password is the one p12() exports with.
  std::string import(const std::string& path, const std::string& password = "secret") {
    auto reply = import_file(identity, path, password);
    return reply ? "ok: " + *reply : "error: " + reply.error().message;
  }

  TempDir work;
  int files_ = 0;
};

TEST_F(ImportTest, ModernAndLegacyFilesOpenAndShowOpenSslsFingerprint) {
  make_pair("ada", "ec -pkeyopt ec_paramgen_curve:P-256", "");
  make_pair("rsa", "rsa:2048", "");
  struct Case {
    std::string name;
    std::string options;
    std::string key_type;
  };
  // By default openssl 3 encrypts with PBES2 and AES; -legacy writes the older scheme with 40-bit
  // RC2 and triple DES. Both key types go through both, since reading the old form needs
  // algorithms the default set leaves out.
  const Case cases[] = {
      {"ada", "", "ECDSA P-256"},
      {"ada", "-legacy", "ECDSA P-256"},
      {"rsa", "", "RSA"},
      {"rsa", "-legacy", "RSA"},
  };
  for (const auto& c : cases) {
    const std::string path = p12(c.name, c.options + " -inkey " + c.name + ".key -in " + c.name + ".pem");
    auto reply = import_file(identity, path, "secret");
    ASSERT_TRUE(reply) << c.name << c.options << ": " << reply.error().message;
    auto info = json::read_value(*reply).value();
    EXPECT_EQ(info["name"], c.name);
    EXPECT_EQ(info["organisation"], "Org");
    // make_pair puts no e-mail in the subject, and the certificate is its own issuer. Both members
    // are present as null, not left out or empty.
    EXPECT_TRUE(info["email"].is_null());
    EXPECT_TRUE(info["issuer"].is_null());
    EXPECT_EQ(info["key_type"], c.key_type);
    EXPECT_TRUE(info["expires_at"].is_number_unsigned());
    EXPECT_EQ(info["fingerprint"], fingerprint_by_openssl(work.path(), c.name + ".pem"));
    // The PEM is the same certificate openssl wrote.
    EXPECT_EQ(info["cert_pem"], read_file(work.path() / (c.name + ".pem")));
  }
}

TEST_F(ImportTest, RefusalsLeaveTheEarlierIdentity) {
  ASSERT_TRUE(identity_create(identity, "Earlier", "", ""));
  // The bytes on disk are the reference: a refused import must neither rewrite nor remove the
  // file, even with equivalent JSON.
  const std::string before = read_file(identity_file());
  make_pair("ada", "ec -pkeyopt ec_paramgen_curve:P-256", "");
  make_pair("enc", "ec -pkeyopt ec_paramgen_curve:P-256", "-addext 'keyUsage=critical,keyEncipherment'");
  make_pair("p384", "ec -pkeyopt ec_paramgen_curve:P-384", "");
  // This bundle is complete and opens with "secret", so in the first case below nothing but the
  // password can be at fault.
  const std::string good = p12("ada", "-inkey ada.key -in ada.pem");
  fs::create_directories(work.path() / "folder");
  struct Case {
    std::string path;
    std::string password;
    std::string reply;
  };
  // The cases fail at different depths: the MAC, the outer format, opening the file, a missing
  // key, a missing certificate, the key usage, the key type. The last two bundles open properly
  // and are turned down for what the certificate says.
  const std::vector<Case> cases = {
      {good, "wrong", "error: Could not open the certificate (wrong password?): mac verify failure"},
      {(work.path() / "ada.pem").string(), "secret",
       "error: Could not open the certificate (wrong password?): not a PKCS#12 file"},
      {(work.path() / "missing.p12").string(), "secret",
       "error: " + (work.path() / "missing.p12").string() + ": No such file or directory (os error 2)"},
      {p12("ada", "-nokeys -in ada.pem"), "secret", "error: The certificate file has no private key."},
      {p12("ada", "-nocerts -inkey ada.key"), "secret",
       "error: The certificate file has no certificate for its key."},
      {p12("enc", "-inkey enc.key -in enc.pem"), "secret",
       "error: This certificate isn't allowed to sign (key usage)."},
      {p12("p384", "-inkey p384.key -in p384.pem"), "secret",
       "error: Unsupported key type: only RSA and ECDSA P-256 certificates can sign."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(import(c.path, c.password), c.reply) << c.path;
    // Compared after each case, so a change to the file shows up at the import that caused it.
    EXPECT_EQ(read_file(identity_file()), before);
  }
}

// DER length octets for `size`.
std::string der_length(std::size_t size) {
  // Below 128 the length is its own single byte. From there on the first byte is 0x80 plus the
  // count of length bytes, most significant first: 300 is 0x012c, so the result is 82 01 2c. DER
  // demands this shortest form.
  if (size < 0x80) return std::string(1, static_cast<char>(size));
  std::string octets;
  for (std::size_t n = size; n != 0; n >>= 8) octets.insert(octets.begin(), static_cast<char>(n & 0xff));
  return static_cast<char>(0x80 | octets.size()) + octets;
}

TEST_F(ImportTest, ACertificateBagThatIsNotStrictDerIsABadCertificate) {
  make_pair("ber", "ec -pkeyopt ec_paramgen_curve:P-256", "");
  // No MAC and no encryption, so the certificate's bytes can be changed in place: its version
  // becomes an explicitly written v1, which BER readers take and re-encode.
  std::string bytes = read_file(p12("ber", "-inkey ber.key -in ber.pem -nomac -certpbe NONE -keypbe NONE"));
  // The version field of a v3 certificate: context tag 0, three bytes long, holding an INTEGER of
  // one byte with value 2.
  const std::string v3("\xa0\x03\x02\x01\x02", 5);
  std::size_t at = bytes.find(v3);
  ASSERT_NE(at, std::string::npos);
  // The replacement has the same five bytes of length, so no enclosing length needs rewriting. The
  // explicit count keeps the final zero byte, which a plain C string would drop. DER forbids
  // writing out a default value, and v1 is the default here.
  bytes.replace(at, v3.size(), std::string("\xa0\x03\x02\x01\x00", 5));
  write_file(work.path() / "ber.p12", bytes);
  EXPECT_EQ(import((work.path() / "ber.p12").string()), "error: Bad certificate: explicitly encoded default version");
}

TEST_F(ImportTest, AnAbsurdMacRoundCountIsRefusedBeforeAnyWork) {
  make_pair("slow", "ec -pkeyopt ec_paramgen_curve:P-256", "");
  const std::string bytes = read_file(p12("slow", "-inkey slow.key -in slow.pem"));
  // The MAC data is the file's last element: rebuild it with 2^31 rounds.
  der::Reader top(bytes);
  auto pfx = top.read().value();
  der::Reader parts = der::Reader::inside(pfx);
  // Each read moves on by one element, so these calls must follow the order of the file: version,
  // authSafe, then the MAC data, whose own first two elements are the digest and the salt.
  std::string body(parts.read().value().encoding);  // version
  body += parts.read().value().encoding;             // authSafe
  der::Reader mac = der::Reader::inside(parts.read().value());
  std::string mac_body(mac.read().value().encoding);  // digest
  mac_body += mac.read().value().encoding;            // salt
  // An INTEGER of four bytes, 0x7fffffff, which is 2147483647. One more would set the top bit and
  // read as a negative number.
  mac_body += std::string("\x02\x04\x7f\xff\xff\xff", 6);
  // The longer round count changes the size of the MAC data and of the file around it, so both
  // lengths are computed anew. The old digest stays in place and no longer fits; the expected
  // message shows that the count is judged first.
  body += "\x30" + der_length(mac_body.size()) + mac_body;
  write_file(work.path() / "slow.p12", "\x30" + der_length(body.size()) + body);
  EXPECT_EQ(import((work.path() / "slow.p12").string()),
            "error: Could not open the certificate (wrong password?): the file asks for 2147483647 "
            "key-derivation rounds; at most 10000000 are accepted");
}

// `bytes` with every INTEGER 2048 (OpenSSL's default PBE round count) made 2^31 - 1, lengths
// rewritten on the way out. OCTET STRINGs whose contents are DER are walked too, as PKCS#12
// nests its safes in them; other bytes (the ciphertexts) stay as they are.
std::optional<std::string> with_huge_rounds(std::string_view bytes) {
  std::string out;
  der::Reader level(bytes);
  while (!level.at_end()) {
    auto element = level.read();
    // No value means the bytes are not DER. Within a constructed element that fails the whole
    // walk, while for an OCTET STRING it just means that its contents are plain data.
    if (!element) return std::nullopt;
    std::string contents(element->contents);
    if (element->constructed()) {
      auto inner = with_huge_rounds(element->contents);
      if (!inner) return std::nullopt;
      // 2048 is 0x0800, stored as 08 00. The explicit length of 2 keeps the zero byte in the
      // comparison.
      contents = *inner;
    } else if (element->tag == der::kInteger && element->contents == std::string_view("\x08\x00", 2)) {
      contents = "\x7f\xff\xff\xff";
    } else if (element->tag == der::kOctetString) {
      // A salt or similar raw value normally fails to parse and is copied unchanged. Empty
      // contents parse as no elements and stay empty.
      if (auto inner = with_huge_rounds(element->contents)) contents = *inner;
    }
    // The inner contents are finished before their length is written, so growth from two bytes to
    // four is carried outward through every enclosing element.
    out += static_cast<char>(element->tag) + der_length(contents.size()) + contents;
  }
  return out;
}

TEST_F(ImportTest, AnAbsurdPbeRoundCountIsRefusedBeforeAnyWork) {
  make_pair("pbe", "ec -pkeyopt ec_paramgen_curve:P-256", "");
  // Without a MAC the file can be changed; once in the shrouded key bag, once in the encrypted
  // certificate safe, each with PBES2 and with PKCS#12's own 3DES scheme.
  const std::string cases[] = {
      "-certpbe NONE",
      "-keypbe NONE",
      "-certpbe NONE -keypbe PBE-SHA1-3DES",
      "-keypbe NONE -certpbe PBE-SHA1-3DES",
  };
  // NONE on one side leaves a single encrypted part, so each file tests the round count of that
  // part alone: the key in the first and third case, the certificate in the others.
  for (const std::string& options : cases) {
    const std::string bytes = read_file(p12("pbe", "-inkey pbe.key -in pbe.pem -nomac -iter 2048 " + options));
    // The same options without the changed count must import. Otherwise the refusal below could
    // come from the encryption scheme and prove nothing about the rounds.
    EXPECT_TRUE(import(p12("pbe", "-inkey pbe.key -in pbe.pem -nomac -iter 2048 " + options)).starts_with("ok: "))
        << options;
    auto slow = with_huge_rounds(bytes);
    // Unchanged bytes would mean that no count of 2048 was found, and the file below would be an
    // ordinary one.
    ASSERT_TRUE(slow && *slow != bytes) << options;
    write_file(work.path() / "slow.p12", *slow);
    EXPECT_EQ(import((work.path() / "slow.p12").string()),
              "error: Could not open the certificate (wrong password?): the file asks for 2147483647 "
              "key-derivation rounds; at most 10000000 are accepted")
        << options;
  }
}

TEST_F(ImportTest, ContentCommitmentAloneIsEnoughToSign) {
  // nonRepudiation is openssl's older name for contentCommitment. The digitalSignature bit is left
  // unset, so acceptance rests on this one bit.
  make_pair("cc", "ec -pkeyopt ec_paramgen_curve:P-256", "-addext 'keyUsage=critical,nonRepudiation'");
  EXPECT_TRUE(import(p12("cc", "-inkey cc.key -in cc.pem")).starts_with("ok: ")) << import(p12("cc", "-inkey cc.key -in cc.pem"));
}

TEST_F(ImportTest, AnIntermediateNamesTheIssuer) {
  // Makes a self-signed root, then a request for "Me", then signs the request with the root's key.
  // The chain stops at the first step that fails.
  run(work.path(),
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
      "-days 30 -subj '/C=DE/O=Root Org/CN=Root CA' && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout me.key -out me.csr -subj '/CN=Me' && "
      "openssl x509 -req -in me.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 10 -out me.pem");
  // With no issuer certificate in the bundle, the name comes from the certificate's own issuer
  // field, written last part first: C, O, CN in the file reads CN, O, C here.
  auto alone = import_file(identity, p12("me", "-inkey me.key -in me.pem"), "secret");
  ASSERT_TRUE(alone) << alone.error().message;
  EXPECT_EQ(json::read_value(*alone).value()["issuer"], "CN=Root CA,O=Root Org,C=DE");
  // -certfile puts the root into the bundle as well, and the issuer is then given by its short
  // commonName.
  auto with_ca = import_file(identity, p12("me", "-inkey me.key -in me.pem -certfile ca.pem"), "secret");
  ASSERT_TRUE(with_ca) << with_ca.error().message;
  EXPECT_EQ(json::read_value(*with_ca).value()["issuer"], "Root CA");
}

TEST_F(IdentityTest, ACreatedCertificateReadsAsLaidOutByOpenSsl) {
  auto reply = identity_create(identity, "Ada Lovelace", "Analytical Engines", "ada@example.org");
  ASSERT_TRUE(reply) << reply.error().message;
  auto info = json::read_value(*reply).value();
  TempDir work;
  write_file(work / "cert.pem", info["cert_pem"].get<std::string>());
  const std::string text = run(work.path(), "openssl x509 -in cert.pem -noout -text");
  // These strings follow openssl's text layout down to the spaces around the equals signs, so a
  // tool that prints names differently fails here with a sound certificate.
  for (const char* expected :
       {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256",
        "Subject: CN = Ada Lovelace, O = Analytical Engines, emailAddress = ada@example.org",
        "ASN1 OID: prime256v1", "X509v3 Subject Key Identifier:", "X509v3 Authority Key Identifier:",
        "X509v3 Basic Constraints: critical", "X509v3 Key Usage: critical",
        "Digital Signature, Non Repudiation"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // The text view hides how a string or date is encoded; asn1parse shows the types, which is how
  // UTF8String, IA5String and GeneralizedTime can be told apart.
  const std::string parsed = run(work.path(), "openssl asn1parse -in cert.pem");
  for (const char* expected : {"GENERALIZEDTIME", "UTF8STRING        :Ada Lovelace",
                               "UTF8STRING        :Analytical Engines", "IA5STRING         :ada@example.org"}) {
    EXPECT_NE(parsed.find(expected), std::string::npos) << expected << "\n" << parsed;
  }
  EXPECT_EQ(parsed.find("UTCTIME"), std::string::npos);
  // verify normally skips the signature of a self-signed certificate; -check_ss_sig makes it check
  // that too. The certificate is given as its own trust anchor.
  run(work.path(), "openssl x509 -in cert.pem -noout -pubkey > pub.pem && "
                   "openssl x509 -in cert.pem -outform DER -out cert.der && openssl verify -check_ss_sig "
                   "-CAfile cert.pem -partial_chain cert.pem >/dev/null");

  // The key: PKCS#8 from the credential store passes openssl's own check.
  write_file(work / "key.der", *base64_decode(backend->at("signing-identity-key")));
  const std::string check = run(work.path(), "openssl pkey -inform DER -in key.der -check -noout");
  EXPECT_NE(check.find("Key is valid"), std::string::npos) << check;
}

TEST(IdentityDriver, CreateInfoRemoveInfoWithoutTheCredentialStore) {
  TempDir appdata;
  // All four commands go to one driver run and give one reply line each, in order. APPDATA moves
  // the data folder to the scratch folder, and without the credential store the identity has to
  // live wholly in its file.
  auto run = testing::run_driver(
      {R"({"cmd":"identity_create","args":{"name":"Ada","organisation":"","email":""}})",
       R"({"cmd":"identity_info","args":{}})", R"({"cmd":"identity_remove","args":{}})",
       R"({"cmd":"identity_info","args":{}})"},
      {{"APPDATA", appdata.path().string()}, {"TORVANE_NO_KEYRING", "1"}});
  // Stops here on a wrong count, since the lines are indexed below.
  ASSERT_EQ(run.lines.size(), 4u);
  auto created = json::read_value(run.lines[0]).value();
  ASSERT_TRUE(created.contains("ok")) << run.lines[0];
  EXPECT_EQ(created["ok"]["name"], "Ada");
  EXPECT_EQ(created["ok"]["key_type"], "ECDSA P-256");
  // Info must repeat the reply to create in full, fingerprint and PEM included, not merely the
  // same name.
  EXPECT_EQ(json::read_value(run.lines[1]).value(), created);
  EXPECT_EQ(run.lines[2], R"({"ok":null})");
  EXPECT_EQ(run.lines[3], R"({"ok":null})");
  EXPECT_FALSE(fs::exists(appdata.path() / "torvane" / "signing_identity.json"));
}

}  // namespace
}  // namespace torvane
