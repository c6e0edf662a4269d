/*
 * Builds small certificate hierarchies and checks how a signer's chain is judged against a list of
 * trusted certificates at a given time. Two sets of certificates are made once, on first use, and
 * shared read-only by the tests; chain_of turns a selection of them into the input of
 * chain_trust_status, whose verdict, signer and issuer are then compared. The later tests cover
 * the JSON form of the signer and the full answer of signature_status for a signed block, where a
 * broken block, the trust list and the user's own identity all play a part.
 */
#include "cmd/trust/chain_status.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/identity/identity_create.h"
#include "cmd/identity/identity_signer.h"
#include "cmd/trust/trust_fixtures.h"
#include "util/json.h"

namespace torvane {
namespace {

using testing::authority_profile;
using testing::certify;
using testing::kFixtureNow;
using testing::Issued;
using testing::signer_profile;
using testing::valid_between;

// Every certificate the cases combine. Re-dated copies keep the key and subject of the original,
// so what the original issued verifies under them too.
struct Fixtures {
  // Must stay the first member: the initialisers below read its root and intermediate, and members
  // are initialised in the order of declaration.
  testing::Authority ca;
  Issued self_signed = certify(signer_profile("Self Signer"), nullptr);
  Issued leaf_of_root = certify(signer_profile("Root Leaf"), &ca.root);
  // No issuer is passed, so this copy is signed with its own key, which is the key of ca.root.
  // That lets ca.intermediate verify under either of the two.
  Issued expired_root =
      certify(valid_between(authority_profile("Test Root"), "20000101000000Z", "20100101000000Z"),
              nullptr, ca.root.key);
  Issued expired_intermediate = certify(
      valid_between(authority_profile("Test Intermediate"), "20000101000000Z", "20100101000000Z"),
      &ca.root, ca.intermediate.key);
  // Its validity starts in 2040, after kFixtureNow, so it fails at the other end of the range from
  // the expired copies.
  Issued leaf_not_yet_valid = certify(
      valid_between(signer_profile("Future Leaf"), "20400101000000Z", "20450101000000Z"), &ca.intermediate);
  // notAfter is exactly kFixtureNow. The table uses this certificate twice, at kFixtureNow and one
  // second later, to pin the last valid second.
  Issued leaf_ending_now = certify(
      valid_between(signer_profile("Edge Leaf"), "20200101000000Z", "20300101000000Z"), &ca.intermediate);
  // A CA whose key usage lacks keyCertSign: it has no right to issue.
  Issued intermediate_without_cert_sign = [this] {
    // Name, key and the CA basic constraint match the real intermediate, so the leaf's signature
    // verifies under this one too. Only the key usage can make the chain stop at the leaf.
    testing::CertOptions profile = authority_profile("Test Intermediate");
    profile.extensions = {{testing::kOidBasicConstraints, testing::kCaTrue},
                       {testing::kOidKeyUsage, testing::kUsageDigitalSignature}};
    return certify(profile, &ca.root, ca.intermediate.key);
  }();
  Issued unrelated = certify(authority_profile("Unrelated CA"), nullptr);
};

// The cases keep pointers into this object, which stay good because it lives until the program
// ends and is handed out as const.
const Fixtures& fixtures() {
  static const Fixtures f;
  return f;
}

// Keeps order and duplicates. The first entry is the signer; the tests shuffle only what comes
// after it.
std::vector<Certificate> chain_of(const std::vector<const Issued*>& issued) {
  std::vector<Certificate> out;
  for (const Issued* i : issued) out.push_back(i->certificate());
  return out;
}

// One text serves both ends of the validity range, so the not yet valid leaf expects it as well.
constexpr std::string_view kExpired = "The signing certificate has expired (or wasn't valid yet).";
constexpr std::string_view kNotYetTrusted = "Signed with a certificate you haven't trusted yet.";

TEST(ChainTrustStatus, JudgesTheBuiltChainAgainstTheTrustedCertificates) {
  const Fixtures& f = fixtures();
  const auto& ca = f.ca;
  // The issuer column and the verdict are separate questions. With a trusted intermediate below an
  // expired root, the verdict is "issuer", since the dates above the trusted certificate don't
  // count, yet the path still runs on and names the expired root as issuer. The path may also end
  // in a certificate that is only in the trusted list, as when just the leaf is sent and its root
  // is trusted.
  const struct {
    std::string name;
    std::vector<const Issued*> chain;
    std::vector<TrustedCert> trusted;
    std::uint64_t now;
    std::string_view verdict;  // "signer", "issuer" or the problem
    const Issued* issuer;      // the last certificate of the built chain, when it has two or more
  } cases[] = {
      {"self-signed, trusted as a plain signer", {&f.self_signed}, {f.self_signed.trusted(false)},
       kFixtureNow, "signer", nullptr},
      {"nothing trusted", {&f.self_signed}, {}, kFixtureNow, kNotYetTrusted, nullptr},
      {"issued by a trusted CA that was not sent", {&f.leaf_of_root}, {ca.root.trusted(true)},
       kFixtureNow, "issuer", &ca.root},
      {"the issuing CA trusted without ca", {&f.leaf_of_root}, {ca.root.trusted(false)},
       kFixtureNow, kNotYetTrusted, nullptr},
      {"root trusted above the sent intermediate", {&ca.leaf, &ca.intermediate},
       {ca.root.trusted(true)}, kFixtureNow, "issuer", &ca.root},
      {"the intermediate trusted without ca", {&ca.leaf, &ca.intermediate},
       {ca.intermediate.trusted(false)}, kFixtureNow, kNotYetTrusted, &ca.intermediate},
      {"shuffled, with duplicates and an unrelated CA",
       {&ca.leaf, &f.unrelated, &ca.leaf, &ca.root, &ca.intermediate}, {ca.root.trusted(true)},
       kFixtureNow, "issuer", &ca.root},
      {"notAfter equal to now", {&f.leaf_ending_now, &ca.intermediate}, {ca.root.trusted(true)},
       kFixtureNow, "issuer", &ca.root},
      {"one second after notAfter", {&f.leaf_ending_now, &ca.intermediate},
       {ca.root.trusted(true)}, kFixtureNow + 1, kExpired, &ca.root},
      {"not yet valid", {&f.leaf_not_yet_valid, &ca.intermediate}, {ca.root.trusted(true)},
       kFixtureNow, kExpired, &ca.root},
      {"expired intermediate below a trusted root", {&ca.leaf, &f.expired_intermediate},
       {ca.root.trusted(true)}, kFixtureNow, kExpired, &ca.root},
      {"expired root above a trusted intermediate", {&ca.leaf, &ca.intermediate, &f.expired_root},
       {ca.intermediate.trusted(true)}, kFixtureNow, "issuer", &f.expired_root},
      {"the trusted root itself expired", {&ca.leaf, &ca.intermediate},
       {f.expired_root.trusted(true)}, kFixtureNow, kExpired, &f.expired_root},
      {"a CA without keyCertSign cannot issue", {&ca.leaf, &f.intermediate_without_cert_sign},
       {ca.root.trusted(true)}, kFixtureNow, kNotYetTrusted, nullptr},
      {"a signer trusted directly wins over its chain", {&ca.leaf, &ca.intermediate},
       {ca.leaf.trusted(false)}, kFixtureNow, "signer", &ca.intermediate},
  };
  for (const auto& c : cases) {
    const ChainTrustStatus status = chain_trust_status(chain_of(c.chain), c.trusted, c.now);
    // A source and a problem share one column, so a row needs a single expected word. "(none)"
    // matches no row, which makes a status with neither of them fail.
    const std::string_view verdict =
        status.source ? trust_source_word(*status.source) : status.problem.value_or("(none)");
    EXPECT_EQ(verdict, c.verdict) << c.name;
    // Exactly one of the two must be set: a trusted chain carries no problem, and an untrusted one
    // says why.
    EXPECT_NE(status.source.has_value(), status.problem.has_value()) << c.name;
    const Certificate signer = c.chain.front()->certificate();
    EXPECT_EQ(status.signer.name, name_attribute(signer.subject(), oid::kCommonName.dotted).value()) << c.name;
    EXPECT_EQ(status.signer.fingerprint, certificate_fingerprint(signer)) << c.name;
    EXPECT_EQ(status.signer.cert, c.chain.front()->text()) << c.name;
    // A row with a null issuer is one whose path is the signer alone, so all three issuer fields
    // have to be absent, not just some of them.
    if (c.issuer) {
      const Certificate issuer = c.issuer->certificate();
      EXPECT_EQ(status.signer.issuer_name, name_attribute(issuer.subject(), oid::kCommonName.dotted)) << c.name;
      EXPECT_EQ(status.signer.issuer_fingerprint, certificate_fingerprint(issuer)) << c.name;
      EXPECT_EQ(status.signer.issuer_cert, c.issuer->text()) << c.name;
    } else {
      EXPECT_FALSE(status.signer.issuer_name || status.signer.issuer_fingerprint ||
                   status.signer.issuer_cert)
          << c.name;
    }
  }
}

// release() gives up the key's first owner, so the shared pointer is the only one to free it,
// through EVP_PKEY_free.
std::shared_ptr<EVP_PKEY> shared_key(testing::Pkey key) {
  return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

// A P-256 key whose certificates carry the point compressed.
std::shared_ptr<EVP_PKEY> compressed_ec_key() {
  testing::Pkey key = testing::ec_key();
  // Set before the key is handed to certify, because the certificate takes over the public key in
  // the encoding the key has at that moment.
  testing::check(EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                                "compressed") == 1,
                 "compressed point");
  return shared_key(std::move(key));
}

// Authorities that all bear one name, each issued by the next, under a self-signed root of the
// same name that is not sent. Sent in reverse, the issuer of every link is the last candidate
// of its name, the order that makes every step look through all the others.
struct SameNameLadder {
  // 31 rungs and the signer make 32 certificates, the size that signature_status still accepts
  // further down.
  static constexpr std::size_t kRungs = 31;  // with the signer, the longest chain accepted
  Issued root = certify(authority_profile("Same CA"), nullptr);
  std::vector<Issued> rungs;  // rungs[0] issued the signer, the last one was issued by the root
  Issued signer;
  // A re-dated, expired copy of rungs[0]: same key and name, so it verifies the signer too.
  Issued expired_first_rung;

  SameNameLadder() {
    // Sized in advance because the loop fills it from the end, and each step holds a reference to
    // the element after the one it assigns.
    rungs.resize(kRungs);
    // Counts down from 30 to 0, since an issuer has to exist before it can sign: rungs[30] is
    // signed by the root, rungs[29] by rungs[30], and so on. Testing before decrementing ends the
    // loop at zero without wrapping the unsigned index.
    for (std::size_t i = kRungs; i-- > 0;) {
      // A few rungs with other kinds of key: a compressed point, RSA.
      std::shared_ptr<EVP_PKEY> key;
      // For the other rungs the pointer stays empty and certify supplies the key.
      if (i == 7) key = compressed_ec_key();
      if (i == 12) key = shared_key(testing::rsa_key(2048));
      const Issued& issuer = i + 1 < kRungs ? rungs[i + 1] : root;
      testing::CertOptions profile = authority_profile("Same CA");
      // The subjects are all equal, so the serials keep the rungs apart: 10 for rungs[0] up to 40
      // for rungs[30].
      profile.serial = static_cast<long>(i) + 10;
      rungs[i] = certify(profile, &issuer, key);
    }
    signer = certify(signer_profile("Ladder Signer"), &rungs[0]);
    // Made after the loop because it needs the key of rungs[0] and the signature of rungs[1]. A
    // path through this copy therefore goes on to rungs[1] just as one through the original does.
    expired_first_rung = certify(
        valid_between(authority_profile("Same CA"), "20000101000000Z", "20100101000000Z"),
        &rungs[1], rungs[0].key);
  }

  // The signer, then `first`, then the rungs from the top down.
  std::vector<const Issued*> worst_order(std::vector<const Issued*> first = {}) const {
    // The result is the signer, then `first`, then rungs[30] down to rungs[0]. The signer's own
    // issuer thus comes last, and each later issuer sits just before the one already found. The
    // pointers refer to this object, which must outlive them.
    std::vector<const Issued*> chain{&signer};
    chain.insert(chain.end(), first.begin(), first.end());
    for (std::size_t i = kRungs; i-- > 0;) chain.push_back(&rungs[i]);
    return chain;
  }
};

const SameNameLadder& ladder() {
  static const SameNameLadder l;
  return l;
}

TEST(ChainTrustStatus, FindsTheWholePathThroughSameNameAuthoritiesInTheWorstOrder) {
  const SameNameLadder& l = ladder();
  // With the copy added the chain has 33 certificates, and chain_trust_status still works through
  // it; the limit of 32 shows in the answer of signature_status.
  std::vector<const Issued*> with_copy_after = l.worst_order();
  with_copy_after.push_back(&l.expired_first_rung);
  // Where the expired copy stands decides the verdict. Ahead of the rungs it is picked as the
  // signer's issuer and its dates spoil the path, though the path still ends at the root. Behind
  // them rungs[0] is found first and the copy is never used. Trusting rungs[12] alone is enough
  // for "issuer", even though the path continues to rungs[30].
  const struct {
    std::string name;
    std::vector<const Issued*> chain;
    std::vector<TrustedCert> trusted;
    std::string_view verdict;
    const Issued* issuer;
  } cases[] = {
      {"the root above the top rung", l.worst_order(), {l.root.trusted(true)}, "issuer", &l.root},
      {"nothing trusted: the top rung ends the path", l.worst_order(), {}, kNotYetTrusted,
       &l.rungs.back()},
      {"the top rung trusted", l.worst_order(), {l.rungs.back().trusted(true)}, "issuer",
       &l.rungs.back()},
      {"the RSA rung trusted, nothing above", l.worst_order(), {l.rungs[12].trusted(true)},
       "issuer", &l.rungs.back()},
      // The first of two certificates with the issuer's key is taken, even an expired one.
      {"an expired copy of the first rung before it", l.worst_order({&l.expired_first_rung}),
       {l.root.trusted(true)}, kExpired, &l.root},
      {"the same copy after every rung", with_copy_after, {l.root.trusted(true)}, "issuer",
       &l.root},
  };
  for (const auto& c : cases) {
    const ChainTrustStatus status = chain_trust_status(chain_of(c.chain), c.trusted, kFixtureNow);
    const std::string_view verdict =
        status.source ? trust_source_word(*status.source) : status.problem.value_or("(none)");
    EXPECT_EQ(verdict, c.verdict) << c.name;
    // Compares the certificate text, as every authority here has the same name and a name would
    // not tell the rungs apart.
    EXPECT_EQ(status.signer.issuer_cert, c.issuer->text()) << c.name;
  }
}

TEST(ChainTrustStatus, NamesAnIssuerWithoutCommonNameByItsNameString) {
  testing::CertOptions profile = authority_profile("");
  // The expected string lists the attributes in reverse, O before C, and escapes the leading blank
  // of the organisation with a backslash.
  profile.subject = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "DE"}, {"2.5.4.10", V_ASN1_UTF8STRING, " Example Org"}};
  const Issued root = certify(profile, nullptr);
  testing::CertOptions unnamed = signer_profile("");
  // A signer without a common name is reported as "Unnamed" even though it has an organisation;
  // only the issuer falls back to its name string.
  unnamed.subject = {{"2.5.4.10", V_ASN1_UTF8STRING, "No Common Name"}};
  const Issued leaf = certify(unnamed, &root);
  const ChainTrustStatus status = chain_trust_status({leaf.certificate()}, {root.trusted(true)}, kFixtureNow);
  EXPECT_EQ(status.signer.name, "Unnamed");
  EXPECT_EQ(status.signer.issuer_name, "O=\\ Example Org,C=DE");
}

TEST(SerializeSignerEntry, WritesTheIssuerFieldsOnlyWhenPresent) {
  // The entry is appended to an object that is already open. The last argument says whether it is
  // the first member: false puts a comma before it, true does not. The closing brace is left to
  // the caller, so none is expected.
  std::string out = "{\"a\":1";
  serialize_signer_entry(out, SignerSummary{"N", "F", "C", std::nullopt, std::nullopt, std::nullopt}, false);
  EXPECT_EQ(out, R"({"a":1,"signer":{"name":"N","fingerprint":"F","cert":"C"})");
  out = "{";
  serialize_signer_entry(out, SignerSummary{"N", "F", "C", "I", "IF", "IC"}, true);
  EXPECT_EQ(out, R"({"signer":{"name":"N","fingerprint":"F","cert":"C","issuer_name":"I","issuer_fingerprint":"IF","issuer_cert":"IC"})");
  out = "{";
  // A missing signer is written as null, so the key is there in either case.
  serialize_signer_entry(out, std::nullopt, true);
  EXPECT_EQ(out, R"({"signer":null)");
}

class SignatureStatusTest : public testing::TrustDeviceTest {
 protected:
  // Asks afresh on each call, so a test can change the trust list between two calls and compare
  // the answers.
  json::Value status_of(const SignedCommands& block) {
    return json::read_value(signature_status(trust, block, own_identity_cert)).value();
  }
};

const std::string kContent = "```sh {run=inline}\necho hi\n```\n";

TEST_F(SignatureStatusTest, SaysWhetherTheSignerIsTrustedAndWhetherTrustingWouldHelp) {
  const Fixtures& f = fixtures();
  // The root is not sent, so the path ends at the intermediate until a root is trusted.
  const SignedCommands block =
      testing::signed_block(kContent, f.ca.leaf.key.get(), {f.ca.leaf.der, f.ca.intermediate.der});
  const std::string signer_json = [&] {
    // Takes the signer object from the function tested above, then cuts off the leading {"signer":
    // so that the rest fits into the expected answer.
    std::string out = "{";
    serialize_signer_entry(out, chain_trust_status(chain_of({&f.ca.leaf, &f.ca.intermediate}), {}, kFixtureNow).signer, true);
    return out.substr(std::string_view("{\"signer\":").size());
  }();

  EXPECT_EQ(signature_status(trust, block, own_identity_cert),
            R"({"intact":true,"signer":)" + signer_json +
                R"(,"trusted":null,"can_trust":true,"problem":"Signed with a certificate you haven't trusted yet."})");

  // The chain now reaches a trusted certificate, but an expired one. can_trust turns false because
  // trusting the signer is offered only for a chain that is merely unknown.
  trust_certificate(f.expired_root.trusted(true));
  EXPECT_EQ(status_of(block)["problem"], std::string(kExpired));
  EXPECT_EQ(status_of(block)["can_trust"], false);

  // The steps build on each other: the intermediate lies below the expired root, so trusting it
  // settles the verdict before the root's dates matter.
  trust_certificate(f.ca.intermediate.trusted(true));
  json::Value trusted = status_of(block);
  EXPECT_EQ(trusted["trusted"], "issuer");
  EXPECT_EQ(trusted["problem"], nullptr);
  EXPECT_EQ(trusted["can_trust"], false);
}

TEST_F(SignatureStatusTest, ABlockThatDoesNotHoldTogetherIsInvalid) {
  const Fixtures& f = fixtures();
  // Each variant below is a copy of this block with a single part changed, so every failure has
  // one cause.
  const SignedCommands good = testing::signed_block(kContent, f.self_signed.key.get(), {f.self_signed.der});
  const std::string invalid =
      R"({"intact":false,"signer":null,"trusted":null,"can_trust":false,"problem":"The signature is invalid."})";
  // The signer's certificate and signature remain good here; one unreadable entry further down the
  // chain is enough to reject the block.
  SignedCommands garbage_second = good;
  garbage_second.chain.push_back("bm90IGEgY2VydGlmaWNhdGU=");
  SignedCommands other_digest = good;
  other_digest.digest = std::string(64, 'a');
  SignedCommands empty_chain = good;
  empty_chain.chain.clear();
  SignedCommands not_base64 = good;
  not_base64.signature = "***";
  for (const SignedCommands* block : {&garbage_second, &other_digest, &empty_chain, &not_base64}) {
    // The answer is the same for every kind of damage, and signer is null even where the first
    // certificate could be read.
    EXPECT_EQ(signature_status(trust, *block, own_identity_cert), invalid);
  }
  // Shows that the unchanged block passes, so the failures above come from the changes.
  EXPECT_EQ(status_of(good)["intact"], true);
}

TEST_F(SignatureStatusTest, AChainOfMoreThan32CertificatesIsInvalid) {
  const Fixtures& f = fixtures();
  for (const std::size_t size : {32u, 33u}) {
    std::vector<std::string> chain{f.ca.leaf.der};
    // Fills up with copies of the intermediate: 31 of them after the leaf for 32, 32 for 33. The
    // repeats do no harm by themselves, as the shorter chain is intact, so the count alone makes
    // the difference.
    chain.resize(size, f.ca.intermediate.der);
    const json::Value status = status_of(testing::signed_block(kContent, f.ca.leaf.key.get(), chain));
    EXPECT_EQ(status["intact"], size <= 32) << size;
    EXPECT_EQ(status["problem"], size <= 32 ? std::string(kNotYetTrusted) : "The signature is invalid.") << size;
  }
}

TEST_F(SignatureStatusTest, TheOwnIdentityIsYouEvenWhenTrustedNowhere) {
  // The identity is stored but never added to the trust list, so "you" can only come from
  // recognising the user's own certificate.
  auto stored = store_signing_identity(identity, identity_create_body("Me Myself", "", "").value());
  ASSERT_TRUE(stored) << stored.error().message;
  IdentitySigner signer(*stored);
  // The block is written out and read back before it is judged, so the signer, the serialised form
  // and the reader have to agree.
  auto block = deserialize_signed_commands(make_signed_commands(signer, kContent, std::string(64, '0')).value());
  const json::Value status = status_of(block.value());
  EXPECT_EQ(status["trusted"], "you");
  EXPECT_EQ(status["problem"], nullptr);
  // False here as well, because there is nothing left to gain by trusting the certificate.
  EXPECT_EQ(status["can_trust"], false);
  EXPECT_EQ(status["signer"]["name"], "Me Myself");
}

}  // namespace
}  // namespace torvane
