#include "cmd/trust/trusted_certs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmd/trust/chain_status.h"
#include "cmd/trust/trust_fixtures.h"
#include "support/app_fixture.h"
#include "util/json.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::certify;
using testing::Issued;
using testing::signer_profile;

std::string pem_of(const std::string& der, std::string_view line_end = "\n") {
  const std::string text = base64_encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----" + std::string(line_end);
  for (std::size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + std::string(line_end);
  return out + "-----END CERTIFICATE-----" + std::string(line_end);
}

class TrustedCertsTest : public testing::TrustDeviceTest {
 protected:
  // The command as the page calls it; the file is written into the scratch folder first.
  std::string import_file(const std::string& name, const std::string& bytes) {
    const fs::path path = files.path() / name;
    testing::write_file(path, bytes);
    app.shell.queue_dialog_answer("Allow");
    return app.call("trust_import_cert", Body(json::Value{{"path", path.string()}}));
  }
  json::Value overview() { return json::read_value(trust_overview(app.app.trust)).value(); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    const json::Value listed = overview();
    for (const auto& entry : listed["trusted_certs"]) out.push_back(entry["name"]);
    return out;
  }

  testing::TempDir files;
  testing::AppFixture app{data_folder()};
};

const std::string kNotACertificate = "error: That file isn't a certificate (.crt / .cer / .pem).";

TEST_F(TrustedCertsTest, ImportReadsTheFirstPemBlockOrTheWholeFileAsDer) {
  const Issued ada = certify(signer_profile("Ada"), nullptr);
  const Issued bob = certify(signer_profile("Bob"), nullptr);
  std::string spaced = pem_of(ada.der, "\r\n");
  spaced.insert(spaced.find("\r\n") + 2 + 10, " \t ");
  std::string latin1 = "# \xe9t\xe9\n" + pem_of(ada.der);
  const struct {
    std::string name;
    std::string file;
    std::string bytes;
    std::string reply;
    std::vector<std::string> names;
  } cases[] = {
      {"PEM with two blocks", "two.pem", "comment\n" + pem_of(bob.der) + pem_of(ada.der), "ok: null", {"Bob"}},
      {"CR LF, spaces and tabs", "spaced.crt", spaced, "ok: null", {"Bob", "Ada"}},
      {"DER under any name", "ada.txt", ada.der, "ok: null", {"Bob", "Ada"}},
      {"no END marker", "open.pem",
       "-----BEGIN CERTIFICATE-----\n" + base64_encode(ada.der) + "\n", "error: Incomplete certificate.",
       {"Bob", "Ada"}},
      {"another label", "trusted.pem",
       "-----BEGIN TRUSTED CERTIFICATE-----\n" + base64_encode(ada.der) + "\n-----END TRUSTED CERTIFICATE-----\n",
       kNotACertificate, {"Bob", "Ada"}},
      {"bytes that are not UTF-8", "latin1.pem", latin1, kNotACertificate, {"Bob", "Ada"}},
      {"a private key", "key.pem",
       "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIBmbjbvUQ4HROU0KlbZbd5cT5tTtWGtW1+mIoGIrmvH4\n-----END PRIVATE KEY-----\n",
       kNotACertificate, {"Bob", "Ada"}},
      {"a block that is not Base64", "bad64.pem",
       "-----BEGIN CERTIFICATE-----\n***\n-----END CERTIFICATE-----\n", "error: bad certificate encoding",
       {"Bob", "Ada"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(import_file(c.file, c.bytes), c.reply) << c.name;
    EXPECT_EQ(names(), c.names) << c.name;
  }
  const std::string not_der = import_file("short.pem", "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n");
  EXPECT_TRUE(not_der.starts_with("error: Bad certificate: ")) << not_der;

  const fs::path missing = files.path() / "missing.pem";
  app.shell.queue_dialog_answer("Allow");
  EXPECT_EQ(app.call("trust_import_cert", Body(json::Value{{"path", missing.string()}})),
            "error: " + missing.string() + ": No such file or directory (os error 2)");
}

TEST_F(TrustedCertsTest, AcceptsWhatMaySignOrIssueAndNamesIt) {
  using testing::kCaTrue;
  using testing::kOidBasicConstraints;
  using testing::kOidKeyUsage;
  auto profile = [](std::vector<testing::Ext> extensions, std::vector<testing::Attr> subject = testing::common_name("X")) {
    testing::CertOptions s;
    s.subject = std::move(subject);
    s.extensions = std::move(extensions);
    return s;
  };
  const struct {
    std::string name;
    testing::CertOptions profile;
    std::string reply;
    std::string stored_name;
    bool ca;
  } cases[] = {
      {"CA with keyCertSign only", profile({{kOidBasicConstraints, kCaTrue}, {kOidKeyUsage, testing::kUsageCertSign}}),
       "ok: null", "X", true},
      {"keyEncipherment only", profile({{kOidKeyUsage, testing::kUsageKeyEncipherment}}),
       "error: This certificate can neither sign nor issue certificates.", "", false},
      {"no key usage", profile({}), "ok: null", "X", false},
      {"CA whose key usage lacks keyCertSign",
       profile({{kOidBasicConstraints, kCaTrue}, {kOidKeyUsage, testing::kUsageDigitalSignature}}), "ok: null", "X", false},
      {"no commonName", profile({}, {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "DE"}, {"2.5.4.10", V_ASN1_UTF8STRING, "Example Org"}}),
       "ok: null", "O=Example Org,C=DE", false},
  };
  for (const auto& c : cases) {
    const Issued issued = certify(c.profile, nullptr);
    EXPECT_EQ(app.call("trust_add_cert", Body(json::Value{{"cert", issued.text()}})), c.reply) << c.name;
    const TrustStore store = snapshot_trust_store(app.app.trust);
    const bool stored = !store.trusted_certs.empty() && store.trusted_certs.back().cert == issued.text();
    EXPECT_EQ(stored, c.reply == "ok: null") << c.name;
    if (stored) {
      EXPECT_EQ(store.trusted_certs.back().name, c.stored_name) << c.name;
      EXPECT_EQ(store.trusted_certs.back().ca, c.ca) << c.name;
      EXPECT_EQ(store.trusted_certs.back().key_id, certificate_key_id(issued.certificate())) << c.name;
    }
  }
  EXPECT_EQ(app.call("trust_add_cert", R"({"cert":"not base64!"})"), "error: bad certificate encoding");
}

TEST_F(TrustedCertsTest, ListsRemovesAndClears) {
  EXPECT_EQ(trust_overview(app.app.trust), R"({"trusted_certs":[],"trusted_document_count":0})");
  const Issued ada = certify(signer_profile("Ada"), nullptr);
  const Issued bob = certify(signer_profile("Bob"), nullptr);
  const std::uint64_t before = unix_now_seconds();
  ASSERT_TRUE(trust_add_cert(app.app.trust, ada.text()));
  ASSERT_TRUE(trust_add_cert(app.app.trust, bob.text()));
  ASSERT_TRUE(trust_add_cert(app.app.trust, ada.text()));  // replaces its entry, which moves to the end
  mark_reviewed(app.app.trust, "d1");
  mark_reviewed(app.app.trust, "d2");
  const std::string ada_key = certificate_key_id(ada.certificate());
  TrustStore store = snapshot_trust_store(app.app.trust);
  store.trusted_certs.push_back(TrustedCert{"Damaged", "ff", "AAAA", true, 7});
  store.trusted_certs.push_back(TrustedCert{"Damaged twin", "ff", "", false, 8});
  ASSERT_TRUE(save_trust_store(app.app.trust, store));

  json::Value listed = overview();
  ASSERT_EQ(listed["trusted_certs"].size(), 4u);
  const json::Value& first = listed["trusted_certs"][1];
  EXPECT_EQ(first["name"], "Ada");
  EXPECT_EQ(first["key_id"], ada_key);
  EXPECT_EQ(first["fingerprint"], certificate_fingerprint(ada.certificate()));
  EXPECT_EQ(first["ca"], false);
  EXPECT_EQ(first["expires_at"], 2524607999u);  // 2049-12-31 23:59:59
  EXPECT_GE(first["added_at"].get<std::uint64_t>(), before);
  EXPECT_EQ(listed["trusted_certs"][2], (json::Value{{"name", "Damaged"}, {"key_id", "ff"}, {"fingerprint", ""},
                                                     {"ca", true}, {"expires_at", 0}, {"added_at", 7}}));
  EXPECT_EQ(listed["trusted_document_count"], 2);
  EXPECT_TRUE(trust_overview(app.app.trust).starts_with(R"({"trusted_certs":[{"name":"Bob","key_id":")"));

  // Exact matches only, every one of them; no match still saves.
  EXPECT_EQ(app.call("trust_remove_cert", Body(json::Value{{"keyId", "FF"}})), "ok: null");
  EXPECT_EQ(names(), (std::vector<std::string>{"Bob", "Ada", "Damaged", "Damaged twin"}));
  EXPECT_EQ(app.call("trust_remove_cert", R"({"keyId":"ff"})"), "ok: null");
  EXPECT_EQ(names(), (std::vector<std::string>{"Bob", "Ada"}));
  fs::remove(trust_file());
  EXPECT_EQ(app.call("trust_remove_cert", R"({"keyId":"none"})"), "ok: null");
  EXPECT_TRUE(fs::exists(trust_file()));

  const std::string install_key = snapshot_trust_store(app.app.trust).install_key;
  EXPECT_EQ(app.call("trust_clear_documents", "{}"), "ok: null");
  EXPECT_EQ(names(), (std::vector<std::string>{"Bob", "Ada"}));
  EXPECT_EQ(overview()["trusted_document_count"], 0);
  EXPECT_EQ(snapshot_trust_store(app.app.trust).install_key, install_key);
}

TEST_F(TrustedCertsTest, TheOverviewIsCompactWithItsMembersInOrder) {
  TrustStore store = snapshot_trust_store(app.app.trust);
  store.trusted_certs.push_back(TrustedCert{"Dam\"aged", "ff", "AAAA", true, 7});
  store.trusted_certs.push_back(TrustedCert{"Twin", "", "", false, 18446744073709551615u});
  store.trusted_digests.push_back("d1");
  ASSERT_TRUE(save_trust_store(app.app.trust, store));
  EXPECT_EQ(trust_overview(app.app.trust),
            R"({"trusted_certs":[{"name":"Dam\"aged","key_id":"ff","fingerprint":"","ca":true,"expires_at":0,"added_at":7},)"
            R"({"name":"Twin","key_id":"","fingerprint":"","ca":false,"expires_at":0,"added_at":18446744073709551615}],)"
            R"("trusted_document_count":1})");
}

TEST_F(TrustedCertsTest, AFailedSaveChangesNothing) {
  const Issued ada = certify(signer_profile("Ada"), nullptr);
  ASSERT_TRUE(trust_add_cert(app.app.trust, ada.text()));
  mark_reviewed(app.app.trust, "d1");
  // The store's file gives way to a folder: the write's rename over it fails, whoever runs the
  // test.
  fs::remove(trust_file());
  fs::create_directory(trust_file());

  const Issued bob = certify(signer_profile("Bob"), nullptr);
  for (const auto& [name, args] : {std::pair{"trust_add_cert", json::Value{{"cert", bob.text()}}},
                                   std::pair{"trust_remove_cert", json::Value{{"keyId", certificate_key_id(ada.certificate())}}},
                                   std::pair{"trust_clear_documents", json::Value::object()}}) {
    EXPECT_EQ(app.call(name, Body(args)), "error: Is a directory (os error 21)") << name;
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"Ada"}));
  EXPECT_EQ(overview()["trusted_document_count"], 1);
}

}  // namespace
}  // namespace torvane
