/*
 * Follows a signing identity from creation through saving, loading, replacement and removal, and
 * checks the deterministic signatures and the certificates with OpenSSL. An identity is first
 * built in memory; storing it puts the key into the credential store, or into the file when the
 * store will not take it, writes the certificate chain to the file and keeps the result cached.
 * Loading answers from that cache first, so a test that wants the file and the store read again
 * must forget the identity before it loads. The tests damage the file, or switch the fake store's
 * mode, between those steps and then compare file, store entry and cache.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include "cmd/identity/ecdsa_deterministic.h"
#include "cmd/identity/identity_commands.h"
#include "cmd/identity/identity_create.h"
#include "cmd/identity/identity_fixture.h"
#include "cmd/identity/identity_info.h"
#include "support/freed_blocks.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/secret_wipe.h"

namespace torvane {
namespace {

namespace fs = std::filesystem;
using testing::IdentityTest;
using testing::read_file;
using testing::write_file;

// The text must decode to as many bytes as the scalar holds, 32 for P-256 and so 64 digits,
// because the loop indexes by the size of the scalar. The most significant byte comes first.
P256Scalar scalar_from_hex(std::string_view hex) {
  auto bytes = hex_decode(hex).value();
  P256Scalar d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(bytes[i]);
  return d;
}

// False means either that the key could not be built or that the signature does not fit, so a
// negative check says something only where the same point has already verified another signature.
// The parameters point into `point` without copying it; the casts are there because OpenSSL's
// constructors take non-const pointers.
bool openssl_verifies(const std::string& point, std::string_view message, const std::string& sig) {
  // The public key from its SEC1 point through OpenSSL's own parameter interface.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string("pub", const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY_CTX* from_data = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  // The chain stops at the first failing step and leaves pkey null. The context is freed on both
  // paths before the result is looked at.
  bool made = from_data != nullptr && EVP_PKEY_fromdata_init(from_data) == 1 &&
              EVP_PKEY_fromdata(from_data, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(from_data);
  if (!made) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Takes the message itself, as hashing is part of the call. OpenSSL answers 1 for a match, 0 for
  // a mismatch and may answer negative on an error, so the result is compared with 1 and not used
  // as a truth value.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// RFC 6979 A.2.5: the P-256 key and its "sample" and "test" signatures with SHA-256.
TEST(DeterministicEcdsa, ReproducesKnownSignaturesThatOpenSslAccepts) {
  const auto d = scalar_from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
  struct Case {
    std::string_view message;
    std::string_view r;
    std::string_view s;
  };
  const Case cases[] = {
      {"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  const std::string point = p256_public_point(d).value();
  // The point is 65 bytes: 04 for the uncompressed form, then X and Y of 32 bytes each. Skipping
  // two hex digits and taking 64 leaves X.
  EXPECT_EQ(hex_encode(point).substr(2, 64), "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
  for (const auto& c : cases) {
    auto signature = ecdsa_p256_sign_deterministic(d, c.message);
    ASSERT_TRUE(signature);
    // SEQUENCE { INTEGER r, INTEGER s }, a 0x00 before a number whose top bit is set.
    auto integer = [](std::string_view hex) {
      // The digits are lower case, and a to f sort after 9, so comparing with '8' finds a set top
      // bit. The r of "sample" begins with e and gets 33 bytes (0x21); the s of "test" begins with
      // 01 and stays at 32 (0x20).
      return hex[0] >= '8' ? "022100" + std::string(hex) : "0220" + std::string(hex);
    };
    const std::string body = integer(c.r) + integer(c.s);
    // Two hex digits make a byte. For "sample" both numbers take 35 bytes, 70 together, written
    // 46; for "test" it is 35 + 34 = 69, written 45. Both are below 128, so one length byte is
    // enough.
    const char length[3] = {"0123456789abcdef"[body.size() / 2 / 16], "0123456789abcdef"[body.size() / 2 % 16], 0};
    EXPECT_EQ(hex_encode(*signature), "30" + std::string(length) + body) << c.message;
    EXPECT_TRUE(openssl_verifies(point, c.message, *signature));
    // The nonce is derived from key and message, not drawn at random, so signing again gives the
    // same bytes.
    EXPECT_EQ(*ecdsa_p256_sign_deterministic(d, c.message), *signature);
  }
  EXPECT_FALSE(openssl_verifies(point, "other", *ecdsa_p256_sign_deterministic(d, "sample")));
  // Zero is outside the range of private keys, which runs from 1 to the group order less one, and
  // must give an error instead of a signature.
  EXPECT_FALSE(ecdsa_p256_sign_deterministic(P256Scalar{}, "sample"));
}

TEST(GeneralizedTime, WritesFifteenCharactersAndRefusesOutOfRange) {
  EXPECT_EQ(generalized_time(0).value(), "19700101000000Z");
  // 29 February 2000: a century year has a leap day when it divides by 400.
  EXPECT_EQ(generalized_time(951782400).value(), "20000229000000Z");
  // The last second that fits a four-digit year. One second later the text would need a sixteenth
  // character, so it is refused.
  EXPECT_EQ(generalized_time(253402300799).value(), "99991231235959Z");
  EXPECT_FALSE(generalized_time(253402300800));
  EXPECT_FALSE(generalized_time(-1));
}

TEST_F(IdentityTest, NoFileGivesNoIdentityAndWritesNothing) {
  EXPECT_EQ(load_signing_identity(identity), nullptr);
  EXPECT_FALSE(own_identity_cert(identity));
  auto required = require_signing_identity(identity);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().message,
            "Set up your signing certificate in Settings \u2192 Trust & Signing first.");
  // The size counts bytes: the arrow takes three in UTF-8, so 68 characters make 70.
  EXPECT_EQ(required.error().message.size(), 70u);
  EXPECT_FALSE(fs::exists(identity_file()));
  // Having no identity is an ordinary answer for the info command, JSON null, while
  // require_signing_identity above treats it as an error.
  EXPECT_EQ(identity_info_command(identity).value(), "null");
}

TEST_F(IdentityTest, StoreMovesTheKeyToTheCredentialStoreAndLoadsWithoutTheFile) {
  auto created = identity_create_body("Ada", "", "");
  ASSERT_TRUE(created) << created.error().message;
  // The texts are taken here because the store call below moves the identity away.
  const std::string key_text = base64_encode(created->key_der.view());
  const std::string cert_text = created->chain.front().text();
  auto stored = store_signing_identity(identity, std::move(*created));
  ASSERT_TRUE(stored) << stored.error().message;

  // The whole file is compared, member order included. An empty key together with a key_ref tells
  // the loader to look in the credential store under the name after "keyring:".
  EXPECT_EQ(read_file(identity_file()),
            R"({"chain":[")" + cert_text + R"("],"key":"","key_ref":"keyring:signing-identity-key"})");
  EXPECT_EQ(fs::status(identity_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(backend->at("signing-identity-key"), key_text);

  // With the file gone, getting the same pointer back shows that the answer came from the cache.
  fs::remove(identity_file());
  EXPECT_EQ(load_signing_identity(identity), *stored);

  // A fresh process reads file and entry again.
  ASSERT_TRUE(store_signing_identity(identity, SigningIdentity(**stored)));
  forget_signing_identity(identity);
  auto loaded = load_signing_identity(identity);
  ASSERT_NE(loaded, nullptr);
  // The reloaded identity is a new object, so the certificates are compared by their bytes and not
  // by pointer.
  EXPECT_EQ(loaded->chain.front().der(), (*stored)->chain.front().der());
  auto own = own_identity_cert(identity);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->name, "Ada");
  EXPECT_FALSE(own->ca);
  EXPECT_EQ(own->added_at, 0u);
  EXPECT_EQ(own->cert, cert_text);
}

TEST_F(IdentityTest, WithoutTheCredentialStoreTheKeyStaysInTheFileAndMovesLater) {
  ::setenv("TORVANE_NO_KEYRING", "", 1);
  // The variable was set to an empty string: being present is enough to switch the store off,
  // whatever its value.
  auto created = identity_create_body("Ada", "", "");
  ASSERT_TRUE(created);
  const std::string key_text = base64_encode(created->key_der.view());
  ASSERT_TRUE(store_signing_identity(identity, std::move(*created)));
  auto stored = json::read_value(read_file(identity_file())).value();
  EXPECT_EQ(stored["key"], key_text);
  EXPECT_FALSE(stored.contains("key_ref"));

  // Without this the load would return the cached identity and never read the key out of the file.
  forget_signing_identity(identity);
  auto loaded = load_signing_identity(identity);
  ASSERT_NE(loaded, nullptr);
  ::unsetenv("TORVANE_NO_KEYRING");
  ASSERT_TRUE(store_signing_identity(identity, SigningIdentity(*loaded)));
  // Storing the same identity once the store is available again moves the key: the file's member
  // becomes empty and the entry holds the identical text.
  EXPECT_EQ(json::read_value(read_file(identity_file()))->at("key"), "");
  EXPECT_EQ(backend->at("signing-identity-key"), key_text);
}

TEST_F(IdentityTest, BrokenFilesGiveNoIdentity) {
  auto created = identity_create_body("Ada", "", "");
  ASSERT_TRUE(created);
  const std::string cert = created->chain.front().text();
  const std::string key = base64_encode(created->key_der.view());
  // A second, perfectly good key, used below to pair Ada's certificate with a key that is not
  // hers.
  auto other = identity_create_body("Bob", "", "");
  ASSERT_TRUE(other);
  const std::string other_key = base64_encode(other->key_der.view());
  // The defects go from bad syntax through absent members and wrong types to values that parse but
  // do not serve: AAAA is valid base64 for three zero bytes and no certificate, *** is not base64
  // at all, and Bob's key does not belong to the certificate.
  const std::vector<std::string> files = {
      "not json",
      "[]",
      R"({"chain":[")" + cert + R"("]})",
      R"({"key":")" + key + R"("})",
      R"({"chain":[],"key":")" + key + R"("})",
      R"({"chain":"x","key":")" + key + R"("})",
      R"({"chain":[")" + cert + R"("],"key":7})",
      R"({"chain":["AAAA"],"key":")" + key + R"("})",
      R"({"chain":[")" + cert + R"("],"key":"***"})",
      R"({"chain":[")" + cert + R"("],"key":")" + other_key + R"("})",
      // The reference names an entry the store does not hold.
      R"({"chain":[")" + cert + R"("],"key":"","key_ref":"keyring:signing-identity-key"})",
  };
  fs::create_directories(data_dir());
  for (const auto& text : files) {
    // An answer cached for the previous text would otherwise hide what this one does.
    forget_signing_identity(identity);
    write_file(identity_file(), text);
    EXPECT_EQ(load_signing_identity(identity), nullptr) << text;
    // Even the missing entry counts as no identity, not as an unreadable key. That flag is for a
    // store that failed to answer, and it blocks replacement, as a later test shows.
    EXPECT_FALSE(signing_key_unreadable(identity)) << text;
  }
  // Extra members are ignored.
  forget_signing_identity(identity);
  write_file(identity_file(), R"({"chain":[")" + cert + R"("],"key":")" + key + R"(","note":1})");
  // The same certificate and key load once the file is well formed, so the refusals above are due
  // to the defects.
  EXPECT_NE(load_signing_identity(identity), nullptr);
}

// An identity file that cannot be read may still hold the only copy of a key: the next identity
// sets it aside instead of writing over it.
TEST_F(IdentityTest, ADamagedIdentityFileKeepsItsBytesThroughTheNextStore) {
  auto created = identity_create_body("Ada", "", "");
  ASSERT_TRUE(created);
  const std::string whole = R"({"chain":[")" + created->chain.front().text() + R"("],"key":")" +
                            base64_encode(created->key_der.view()) + R"("})";
  // The closing brace cut off, a byte order mark in front, a stray character behind, and a byte
  // that is not UTF-8 inside a string. In the first three the key is still there for a person to
  // recover.
  const std::vector<std::string> damaged = {whole.substr(0, whole.size() - 1), "\xEF\xBB\xBF" + whole,
                                            whole + "x", std::string("{\"chain\":[],\"key\":\"\xff\"}")};
  fs::create_directories(data_dir());
  for (const auto& bytes : damaged) {
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      // The prefix matches the identity file and the copies set aside in earlier rounds, so that
      // exactly one copy can be expected below.
      if (entry.path().filename().string().starts_with("signing_identity.json")) fs::remove(entry.path());
    }
    forget_signing_identity(identity);
    write_file(identity_file(), bytes);
    // The damage must not block a new identity, unlike a store that fails to answer.
    ASSERT_TRUE(identity_create(identity, "Bob", "", ""));
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      if (entry.path().filename().string().starts_with("signing_identity.json.bad-")) kept.push_back(read_file(entry.path()));
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.front(), bytes);
    // The new identity is in force beside the copy that was set aside.
    EXPECT_NE(load_signing_identity(identity), nullptr);
  }
}

TEST_F(IdentityTest, AKeyTheStoreCouldNotHandOverIsNeverReplacedUnasked) {
  auto created = identity_create_body("Ada", "", "");
  ASSERT_TRUE(created);
  ASSERT_TRUE(store_signing_identity(identity, std::move(*created)));
  const std::string file_before = read_file(identity_file());
  const std::string entry_before = backend->at("signing-identity-key");

  // The cached identity would answer without asking the store, and the failure would go unseen.
  forget_signing_identity(identity);
  backend->set_mode(testing::FakeBackend::Mode::StoreError);
  EXPECT_EQ(load_signing_identity(identity), nullptr);
  // Both this case and a broken file load as null; this flag alone tells them apart, and creation
  // relies on the difference to refuse.
  EXPECT_TRUE(signing_key_unreadable(identity));
  auto refused = identity_create(identity, "Bob", "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Your current signing certificate's key could not be read from the credential store just now, so it "
            "was not replaced. Try again, or remove the current certificate first.");
  // The refusal has to come before the file is touched, or the reference to Ada's key would be
  // lost.
  EXPECT_EQ(read_file(identity_file()), file_before);

  backend->set_mode(testing::FakeBackend::Mode::Normal);
  EXPECT_EQ(backend->at("signing-identity-key"), entry_before);
  // Removing it first is the way out.
  ASSERT_TRUE(identity_remove(identity));
  // Removal clears the unreadable state along with the identity, so the same request now goes
  // through.
  EXPECT_TRUE(identity_create(identity, "Bob", "", ""));
}

TEST_F(IdentityTest, AFailedFileWritePutsTheOldKeyBack) {
  auto first = identity_create_body("Ada", "", "");
  ASSERT_TRUE(first);
  auto stored = store_signing_identity(identity, std::move(*first));
  ASSERT_TRUE(stored);
  const std::string old_entry = backend->at("signing-identity-key");

  // A non-empty folder where the file should be: the rename over it fails.
  fs::remove(identity_file());
  fs::create_directories(identity_file() / "blocker");
  auto second = identity_create_body("Bob", "", "");
  ASSERT_TRUE(second);
  auto failed = store_signing_identity(identity, std::move(*second));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Save signing certificate: ")) << failed.error().message;
  EXPECT_NE(failed.error().message.find("(os error "), std::string::npos);
  // Both identities use the same entry name, so Bob's key would otherwise sit under Ada's
  // certificate. After the failed save the entry must hold Ada's text again.
  EXPECT_EQ(backend->at("signing-identity-key"), old_entry);
  // The cache must not move on to an identity that was never saved.
  EXPECT_EQ(load_signing_identity(identity), *stored);
}

TEST_F(IdentityTest, RemoveDeletesFileThenEntryAndKeepsEverythingWhenTheFileStays) {
  ASSERT_TRUE(identity_create(identity, "Ada", "", ""));
  ASSERT_TRUE(backend->has("signing-identity-key"));
  ASSERT_TRUE(identity_remove(identity));
  EXPECT_FALSE(fs::exists(identity_file()));
  EXPECT_FALSE(backend->has("signing-identity-key"));
  EXPECT_EQ(load_signing_identity(identity), nullptr);
  EXPECT_TRUE(identity_remove(identity));  // nothing there: still fine

  ASSERT_TRUE(identity_create(identity, "Ada", "", ""));
  fs::remove(identity_file());
  fs::create_directories(identity_file() / "blocker");  // unlink of a folder fails
  auto failed = identity_remove(identity);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("(os error "), std::string::npos);
  // The file is removed before the entry, so a failure there leaves the key untouched. The other
  // order could leave a file that refers to a key already deleted.
  EXPECT_TRUE(backend->has("signing-identity-key"));
  // A folder now stands where the file was, so this identity can only come from the cache, which a
  // failed removal must leave filled.
  EXPECT_NE(load_signing_identity(identity), nullptr);
}

// Each signing reads the reason and location anew from settings.json and leaves the agent
// token alone: the store is not asked for it, and no freed block holds it when the file does.
TEST_F(IdentityTest, TheSignerReadsTheSettingsFileAnewWithoutTheToken) {
  auto created = identity_create_body("Ada", "", "ada@example.org");
  ASSERT_TRUE(created);
  ASSERT_TRUE(store_signing_identity(identity, std::move(*created)));
  const std::string token = "0123456789abcdef0123456789abcdef";
  backend->put("etapi-token", token);
  const std::string five = R"({"font_family":"Sans","font_size":14,"dark_mode":true,"shell":"bash","shell_arg":"-c",)";
  struct Case {
    std::string token_members;
    std::string reason;
  };
  // The token is first held in the store and merely referred to, then written out in the settings
  // file itself. The differing reasons show that the second signer did not reuse the settings read
  // for the first.
  const Case cases[] = {
      {R"("etapi_token":"","etapi_token_ref":"keyring:etapi-token")", "first"},
      {R"("etapi_token":")" + token + "\"", "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    write_file(data_dir() / "settings.json",
               five + c.token_members + R"(,"sign_reason":")" + c.reason + R"(","sign_location":"Here"})");
    // Counted after the setup, since storing the identity has already used the store. The identity
    // is cached, so preparing a signer should add no call at all.
    const int calls = backend->calls();
    {
      // The watch starts after the settings are written, because building that text frees
      // temporary strings that hold the token.
      testing::FreedBlocksWatch watch(token);
      auto signer = prepare_pdf_signer(identity);
      ASSERT_TRUE(signer) << signer.error().message;
      EXPECT_EQ(signer->reason, c.reason);
      EXPECT_EQ(signer->location, "Here");
      // The contact comes from the e-mail address in the certificate; the settings written above
      // have no such member.
      EXPECT_EQ(signer->contact_info, "ada@example.org");
      EXPECT_EQ(watch.found(), 0u);
    }
    EXPECT_EQ(backend->calls(), calls);
  }
}

// The key's text in signing_identity.json, where it stays when the store cannot take it: saving
// and loading free no block that still holds it, whether it went to the store or the file.
TEST_F(IdentityTest, SavingAndLoadingFreeNoCopyOfTheKeyText) {
  for (const auto mode : {testing::FakeBackend::Mode::Normal, testing::FakeBackend::Mode::StoreError}) {
    SCOPED_TRACE(mode == testing::FakeBackend::Mode::Normal ? "store" : "file");
    backend->set_mode(mode);
    auto created = identity_create_body("Ada", "", "");
    ASSERT_TRUE(created);
    // A slice from the middle is searched for, so a freed block counts even if the beginning or
    // end of the text is no longer in it. The full text is a temporary that is gone before the
    // watch starts.
    std::string key_text = base64_encode(created->key_der.view()).substr(16, 64);
    {
      testing::FreedBlocksWatch watch(key_text);
      ASSERT_TRUE(store_signing_identity(identity, std::move(*created)));
      // Forgetting makes the load below read the key back from the store or the file, so that path
      // is watched as well as saving.
      forget_signing_identity(identity);
      EXPECT_NE(load_signing_identity(identity), nullptr);
      EXPECT_EQ(watch.found(), 0u);
    }
    // Makes sure that both routes really ran: the text is in the file exactly when the store
    // reported errors.
    EXPECT_EQ(read_file(identity_file()).find(key_text) != std::string::npos,
              mode == testing::FakeBackend::Mode::StoreError);
    wipe_secret(key_text);
  }
}

TEST_F(IdentityTest, ACreatedIdentityHasTheRequiredCertificate) {
  const std::int64_t now = 1700000000;
  // The fixed time makes the dates below predictable. The surrounding blanks must be trimmed,
  // including U+3000, the wide space of East Asian text, which is not ASCII.
  auto identity = identity_create_body_at("  Ada Lovelace \u3000", " Analytical ", " ada@example.org ", now);
  ASSERT_TRUE(identity) << identity.error().message;
  const Certificate& cert = identity->chain.front();
  EXPECT_EQ(cert.subject(), cert.issuer());
  EXPECT_EQ(name_attribute(cert.subject(), oid::kCommonName.dotted), "Ada Lovelace");
  EXPECT_EQ(name_attribute(cert.subject(), oid::kOrganizationName.dotted), "Analytical");
  EXPECT_EQ(name_attribute(cert.subject(), oid::kEmailAddress.dotted), "ada@example.org");
  ASSERT_EQ(cert.subject().rdns.size(), 3u);
  // Tag 0x0c is UTF8String, for name and organisation; 0x16 is IA5String, for the e-mail address,
  // which must be ASCII.
  EXPECT_EQ(cert.subject().rdns[0][0].value_tag, 0x0c);
  EXPECT_EQ(cert.subject().rdns[1][0].value_tag, 0x0c);
  EXPECT_EQ(cert.subject().rdns[2][0].value_tag, 0x16);
  EXPECT_EQ(cert.not_before(), 1700000000u);
  // 3650 days of 86400 seconds. Leap days are not added, so the end falls on 11 November 2033,
  // three days short of the calendar date, for 2024, 2028 and 2032.
  EXPECT_EQ(cert.not_after() - cert.not_before(), 315360000u);
  // GeneralizedTime, twice, as 15 characters.
  EXPECT_NE(cert.tbs_der().find("\x18\x0f" "20231114221320Z"), std::string::npos);
  // 0x18 is the GeneralizedTime tag and 0x0f its length of 15. The literal is split because a hex
  // escape would otherwise swallow the digits that follow.
  EXPECT_NE(cert.tbs_der().find("\x18\x0f" "20331111221320Z"), std::string::npos);
  EXPECT_EQ(cert.signature_algorithm(), "1.2.840.10045.4.3.2");
  EXPECT_FALSE(certificate_can_issue(cert));
  auto usage = key_usage_flags(cert);
  ASSERT_TRUE(usage);
  // The two low bits stand for digital signature and non-repudiation, with no other usage granted.
  EXPECT_EQ(usage->mask, 0b11);
  // Self-signed: its own key verifies its signature over the TBS.
  EXPECT_TRUE(verify_with_certificate(cert, cert.tbs_der(), cert.signature_value()));

  // Both key identifiers are SHA-1 of the 65-byte point, and the basic constraints and key
  // usage extensions are critical.
  X509* x509 = cert.x509();
  // These pointers belong to the certificate and are not freed here. Subject and issuer share one
  // key, so the two identifiers must be equal.
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x509);
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x509);
  ASSERT_NE(ski, nullptr);
  ASSERT_NE(aki, nullptr);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(ski, aki), 0);
  EXPECT_EQ(ASN1_STRING_length(ski), 20);
  EXPECT_EQ(X509_get_ext_count(x509), 4);
  for (int i = 0; i < 4; ++i) {
    // The key identifiers come first and are not critical; the extensions at index 2 and 3 are.
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x509, i)), i >= 2 ? 1 : 0) << i;
  }
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x509);
  EXPECT_LE(ASN1_STRING_length(serial), 16);
  // OpenSSL keeps the number without a sign byte. With the top bit clear, DER adds no zero in
  // front, so the encoded serial stays within 16 bytes too.
  EXPECT_LT(ASN1_STRING_get0_data(serial)[0], 0x80);

  const IdentityInfo info = identity_info_value(*identity);
  EXPECT_EQ(info.key_type, "ECDSA P-256");
  EXPECT_EQ(info.issuer, std::nullopt);
  EXPECT_EQ(info.expires_at, 1700000000u + 315360000u);
}

TEST_F(IdentityTest, CreationValidatesItsInputs) {
  // 64 characters but 256 bytes in UTF-8. It is accepted and one more letter is not, so the limit
  // counts characters.
  std::string emoji64;
  for (int i = 0; i < 64; ++i) emoji64 += "\U0001F600";
  // 120 letters plus the eight characters of the domain part make 128, the longest address
  // accepted; the case with an added x has 129.
  const std::string local128 = std::string(120, 'a') + "@x.org01";  // 128
  struct Case {
    std::string name, organisation, email;
    std::string error;  // empty: accepted
  };
  // The address check is deliberately loose in these cases: an @ must be there, and blanks inside,
  // control characters and non-ASCII letters are refused, yet a lone @ passes. Blanks around the
  // address are trimmed before the check.
  const std::vector<Case> cases = {
      {"   ", "", "", "Enter the name to sign as."},
      {"", "", "", "Enter the name to sign as."},
      {emoji64, "", "", ""},
      {emoji64 + "a", "", "", "Name and organisation can be at most 64 characters."},
      {"Ada", std::string(65, 'o'), "", "Name and organisation can be at most 64 characters."},
      {"Ada", std::string(64, 'o'), "", ""},
      {"Ada", "", "ada.example.org", "Enter a valid email address (or leave it empty)."},
      {"Ada", "", "ada @example.org", "Enter a valid email address (or leave it empty)."},
      {"Ada", "", "ada\t@example.org", "Enter a valid email address (or leave it empty)."},
      {"Ada", "", "\u00e4da@example.org", "Enter a valid email address (or leave it empty)."},
      {"Ada", "", local128 + "x", "Enter a valid email address (or leave it empty)."},
      {"Ada", "", local128, ""},
      {"Ada", "", "@", ""},
      {"Ada", "", "  a@b  ", ""},
  };
  for (const auto& c : cases) {
    auto result = identity_create_body(c.name, c.organisation, c.email);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << "|" << c.organisation << "|" << c.email << ": "
                          << result.error().message;
    } else {
      ASSERT_FALSE(result) << c.name << "|" << c.organisation << "|" << c.email;
      EXPECT_EQ(result.error().message, c.error);
    }
  }
  // Empty organisation and e-mail leave the commonName alone.
  auto bare = identity_create_body("Ada", "", "");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->chain.front().subject().rdns.size(), 1u);
}

TEST_F(IdentityTest, TwoCreationsLeaveOnlyTheSecond) {
  auto first = identity_create(identity, "Ada", "", "");
  ASSERT_TRUE(first);
  const std::string first_entry = backend->at("signing-identity-key");
  auto second = identity_create(identity, "Bob", "Org", "bob@example.org");
  ASSERT_TRUE(second);
  EXPECT_NE(backend->at("signing-identity-key"), first_entry);
  auto info = json::read_value(*second).value();
  EXPECT_EQ(info["name"], "Bob");
  // The first comparison can be answered from the cache. After forgetting, the same text has to be
  // rebuilt from the file and the store entry.
  EXPECT_EQ(*identity_info_command(identity), *second);
  forget_signing_identity(identity);
  EXPECT_EQ(*identity_info_command(identity), *second);
}

// A replacing key the store would not take goes into the file; the replaced key's entry then
// goes too, so no key stays in the store that no file refers to.
TEST_F(IdentityTest, AKeyKeptInTheFileTakesTheOldKeysEntryWithIt) {
  ASSERT_TRUE(identity_create(identity, "Ada", "", ""));
  ASSERT_TRUE(backend->has("signing-identity-key"));
  // In this mode new entries are turned away, while the removal checked below still works.
  backend->set_mode(testing::FakeBackend::Mode::RefuseWrites);
  auto second = identity_create_body("Bob", "", "");
  ASSERT_TRUE(second);
  const std::string key_text = base64_encode(second->key_der.view());
  ASSERT_TRUE(store_signing_identity(identity, std::move(*second)));
  auto file = json::read_value(read_file(identity_file())).value();
  EXPECT_EQ(file["key"], key_text);
  EXPECT_FALSE(file.contains("key_ref"));
  EXPECT_FALSE(backend->has("signing-identity-key"));
  forget_signing_identity(identity);
  // The store holds no key at this point, so the load succeeds from the file alone, and with the
  // new identity.
  EXPECT_EQ(name_attribute(load_signing_identity(identity)->chain.front().subject(), oid::kCommonName.dotted), "Bob");
}

TEST(IdentityInfoText, MembersInOrderAndPemLines) {
  IdentityInfo info{"Ada", std::nullopt, "a@b", "ab:cd", std::nullopt, "RSA", 42, "PEM", "CERT"};
  // Members keep a fixed order, and absent values are written as null instead of being dropped.
  EXPECT_EQ(serialize_identity_info(info),
            R"({"name":"Ada","organisation":null,"email":"a@b","fingerprint":"ab:cd",)"
            R"("issuer":null,"key_type":"RSA","expires_at":42,"cert_pem":"PEM","cert":"CERT"})");
  struct Case {
    std::size_t der_bytes;
    std::size_t lines;
    std::size_t last_line;
  };
  // Base64 turns three bytes into four characters. 1000 bytes give 334 groups, 1336 characters, so
  // 20 full lines and one of 56. 960 bytes give 1280, exactly 20 lines with no empty one after
  // them. One byte is padded to four characters.
  for (const Case& c : {Case{1000, 21, 56}, Case{960, 20, 64}, Case{1, 1, 4}}) {
    const std::string pem = certificate_pem(std::string(c.der_bytes, 'x'));
    ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    ASSERT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
    std::vector<std::string> lines;
    std::size_t start = 28;
    const std::size_t end = pem.size() - 26;
    while (start < end) {
      auto stop = pem.find('\n', start);
      lines.push_back(pem.substr(start, stop - start));
      start = stop + 1;
    }
    ASSERT_EQ(lines.size(), c.lines) << c.der_bytes;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_EQ(lines[i].size(), 64u);
    }
    EXPECT_EQ(lines.back().size(), c.last_line);
  }
}

}  // namespace
}  // namespace torvane
