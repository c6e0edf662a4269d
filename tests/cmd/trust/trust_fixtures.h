// What the trust decisions are judged with: a scratch data folder with a fresh trust store, a
// small certificate authority (root, intermediate, leaf, with chosen validity periods) made in
// the test, and signature blocks over a document's runnables.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/identity/signing_identity.h"
#include "lib/x509/cert_fixtures.h"
#include "lib/x509/certificate.h"
#include "cmd/trust/run_gate.h"
#include "cmd/trust/runnables.h"
#include "cmd/trust/signed_commands.h"
#include "cmd/trust/trust_state.h"
#include "cmd/trust/trust_store.h"
#include "platform/keyring/credential_store.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace torvane::testing {

inline const std::string kOidBasicConstraints = "2.5.29.19";
inline const std::string kOidKeyUsage = "2.5.29.15";
inline const std::string kCaTrue{"\x30\x03\x01\x01\xff", 5};
inline const std::string kUsageCertSign{"\x03\x02\x01\x06", 4};      // keyCertSign, cRLSign
inline const std::string kUsageDigitalSignature{"\x03\x02\x07\x80", 4};
inline const std::string kUsageKeyEncipherment{"\x03\x02\x05\x20", 4};

inline std::vector<Attr> common_name(const std::string& name) {
  return {{"2.5.4.3", V_ASN1_UTF8STRING, name}};
}

// A key with its certificate. Certificates may share a key (a renewed or re-dated one).
struct Issued {
  std::shared_ptr<EVP_PKEY> key;
  std::vector<Attr> subject;
  std::string der;

  std::string text() const { return base64_encode(der); }
  Certificate certificate() const { return decode_certificate_der(der).value(); }
  TrustedCert trusted(bool ca) const {
    return TrustedCert{"", certificate_key_id(certificate()), text(), ca, 0};
  }
};

inline CertOptions authority_profile(const std::string& name) {
  CertOptions profile;
  profile.subject = common_name(name);
  profile.extensions = {{kOidBasicConstraints, kCaTrue}, {kOidKeyUsage, kUsageCertSign}};
  return profile;
}

inline CertOptions signer_profile(const std::string& name) {
  CertOptions profile;
  profile.subject = common_name(name);
  profile.extensions = {{kOidKeyUsage, kUsageDigitalSignature}};
  return profile;
}

inline CertOptions valid_between(CertOptions profile, std::string not_before, std::string not_after) {
  profile.not_before = std::move(not_before);
  profile.not_after = std::move(not_after);
  return profile;
}

// A certificate for `profile`, signed by `issuer` (itself when none), with a fresh key or `key`.
inline Issued certify(CertOptions profile, const Issued* issuer, std::shared_ptr<EVP_PKEY> key = nullptr) {
  if (!key) key = std::shared_ptr<EVP_PKEY>(ec_key().release(), EVP_PKEY_free);
  if (issuer) profile.issuer = issuer->subject;
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : key.get();
  std::string der = make_certificate_der(profile, key.get(), signing_key);
  return {std::move(key), profile.subject, std::move(der)};
}

// Root → intermediate → leaf, all valid from 2020 to 2049.
struct Authority {
  Issued root = certify(authority_profile("Test Root"), nullptr);
  Issued intermediate = certify(authority_profile("Test Intermediate"), &root);
  Issued leaf = certify(signer_profile("Test Leaf"), &intermediate);
};

// A signer of blocks: `key` signs, `chain_der` travels with the signature.
class TestSigner : public CommandsSigner {
 public:
  TestSigner(EVP_PKEY* key, std::vector<std::string> chain) : key_(key), chain_(std::move(chain)) {}
  Result<std::vector<std::string>> chain_der() const override { return chain_; }
  Result<std::string> sign(std::string_view payload) const override { return testing::sign(key_, payload); }

 private:
  EVP_PKEY* key_;
  std::vector<std::string> chain_;
};

// The block for a document's content, signed by `key` with `chain` (DER, signer first).
inline SignedCommands signed_block(std::string_view content, EVP_PKEY* key,
                                   std::vector<std::string> chain) {
  TestSigner signer(key, std::move(chain));
  auto block = make_signed_commands(signer, content, std::string(64, '0')).value();
  return deserialize_signed_commands(block).value();
}

// 2030-01-01, inside every fixture's default validity period.
inline constexpr std::uint64_t kFixtureNow = 1893456000;

// APPDATA points at a scratch folder and each test has a trust state and a signing identity of
// its own (a test that goes through an application uses that application's instead), so every
// test starts on a device that trusts nothing.
class TrustDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", appdata.path().c_str(), 1);
    ::setenv("TORVANE_NO_KEYRING", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("TORVANE_NO_KEYRING");
    ::unsetenv("APPDATA");
  }

  // The scratch folder APPDATA points at, made before the states that keep their files there.
  TempDir appdata;
  // The device's own identity, over a credential store that TORVANE_NO_KEYRING keeps shut, and
  // its certificate as the trust questions ask for it.
  std::unique_ptr<CredentialStore> keyring = make_secret_service_store();
  IdentityState identity{data_folder(), *keyring};
  OwnCertificate own_identity_cert = own_certificate_source(identity);

  std::filesystem::path data_dir() const { return appdata.path() / "torvane"; }
  DataFolder data_folder() const { return DataFolder(data_dir()); }
  std::filesystem::path trust_file() const { return data_dir() / "trust.json"; }

  // Records the digest as reviewed on this device, in the test's state or the one given.
  void mark_reviewed(std::string_view digest) { mark_reviewed(trust, digest); }
  static void mark_reviewed(TrustState& state, std::string_view digest) {
    TrustStore store = snapshot_trust_store(state);
    add_device_mark(store, digest);
    ASSERT_TRUE(save_trust_store(state, store));
  }
  void trust_certificate(const TrustedCert& cert) {
    TrustStore store = snapshot_trust_store(trust);
    store.trusted_certs.push_back(cert);
    ASSERT_TRUE(save_trust_store(trust, store));
  }

  TrustState trust{data_folder()};
};

}  // namespace torvane::testing
