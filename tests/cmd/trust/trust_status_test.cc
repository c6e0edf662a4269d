/*
 * Builds documents, certificates and signature blocks, passes them to runnables_trust_check and
 * compares the report: verdict, source of trust, reason, signer and digest. Trust reaches the
 * check in three ways: certificates saved in the trust store, digests marked as reviewed, and the
 * own certificate supplied by the caller. Store entries have to be saved before the check that
 * relies on them. The last test takes a report filled in by hand and pins its JSON form.
 */
#include "cmd/trust/trust_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cmd/identity/identity_create.h"
#include "cmd/identity/identity_signer.h"
#include "cmd/trust/trust_fixtures.h"
#include "util/json.h"

namespace torvane {
namespace {

using testing::certify;
using testing::Issued;
using testing::signer_profile;
using testing::valid_between;

// Holds one inline and one script block, so a signature over it covers both kinds. Other cases
// derive from it by adding prose in front or a block at the end.
const std::string kDocument = "Intro\n\n```sh {run=inline}\necho hi\n```\n\n```python {run=script}\nprint(2)\n```\n";

// Each test gets a new fixture object with its own scratch folder, so certificates and reviews
// saved by one test are not seen by another.
class RunnablesTrustTest : public testing::TrustDeviceTest {};

// The table is judged twice, first with only the root trusted and then with every digest reviewed.
// The order matters, because a review would hide the defects the first pass looks for.
TEST_F(RunnablesTrustTest, EveryDefectBecomesAVerdictAndAReviewOverridesIt) {
  static const testing::Authority ca;
  // No issuer is passed, so this certificate is signed with its own key and leads to nothing in
  // the store.
  static const Issued stranger = certify(signer_profile("Stranger"), nullptr);
  // Issued by the same intermediate as the good leaf, so its chain does lead to the trusted root
  // and the validity period, 2000 to 2010, is the only defect.
  static const Issued expired_leaf =
      certify(valid_between(signer_profile("Old Leaf"), "20000101000000Z", "20100101000000Z"), &ca.intermediate);
  // Only the root is stored. The leaf is accepted because its chain leads there, which is why the
  // trusted rows expect "issuer" as their source.
  trust_certificate(ca.root.trusted(true));

  // Signer first, then its issuer. The root is left out of the chain and has to be found in the
  // trust store.
  const SignedCommands by_leaf = testing::signed_block(kDocument, ca.leaf.key.get(), {ca.leaf.der, ca.intermediate.der});
  SignedCommands empty_chain = by_leaf;
  empty_chain.chain.clear();
  SignedCommands garbage_entry = by_leaf;
  // The signer's certificate in front stays intact, so a single bad entry further along is enough
  // to make the signature malformed.
  garbage_entry.chain[1] = "AAAA";
  // The added block changes the runnables and so the digest, while by_leaf still signs the old
  // ones. The row that only adds prose keeps its trust.
  const std::string changed_code = kDocument + "```sh {run=inline}\nrm -rf x\n```\n";
  // The intermediate repeated: the longest chain judged, and one certificate more.
  auto padded_to = [&](std::size_t size) {
    std::vector<std::string> chain{ca.leaf.der};
    // Fills up behind the leaf: size 32 gives the leaf and 31 copies of the intermediate, which is
    // still judged, while 33 is reported as malformed.
    chain.resize(size, ca.intermediate.der);
    return testing::signed_block(kDocument, ca.leaf.key.get(), chain);
  };
  const struct {
    std::string name;
    std::string content;
    std::optional<SignedCommands> signature;
    TrustVerdict state;  // not reviewed here
    std::optional<std::string> source;
    std::optional<std::string> reason;
    // Whether the report names a signer. An untrusted or expired certificate is still named, but a
    // malformed signature or one over different code names nobody.
    bool signer;
  } cases[] = {
      {"no signature block", kDocument, std::nullopt, TrustVerdict::Untrusted, std::nullopt,
       "This document isn't signed and you haven't trusted it on this device.", false},
      {"empty chain", kDocument, empty_chain, TrustVerdict::Untrusted, std::nullopt,
       "The document's signature is malformed.", false},
      {"a chain entry that is no certificate", kDocument, garbage_entry, TrustVerdict::Untrusted,
       std::nullopt, "The document's signature is malformed.", false},
      {"the code changed after signing", changed_code, by_leaf, TrustVerdict::Untrusted, std::nullopt,
       "The runnable code changed after this document was signed.", false},
      {"signed by an untrusted certificate", kDocument,
       testing::signed_block(kDocument, stranger.key.get(), {stranger.der}), TrustVerdict::Untrusted,
       std::nullopt, "Signed with a certificate you haven't trusted yet.", true},
      {"an expired certificate on the way", kDocument,
       testing::signed_block(kDocument, expired_leaf.key.get(), {expired_leaf.der, ca.intermediate.der}),
       TrustVerdict::Untrusted, std::nullopt, "The signing certificate has expired (or wasn't valid yet).", true},
      {"signed below a trusted root", kDocument, by_leaf, TrustVerdict::Trusted, "issuer", std::nullopt, true},
      {"only the prose changed", "Other prose\n" + kDocument, by_leaf, TrustVerdict::Trusted, "issuer",
       std::nullopt, true},
      {"a chain of 32 certificates", kDocument, padded_to(32), TrustVerdict::Trusted, "issuer",
       std::nullopt, true},
      {"a chain of 33 certificates", kDocument, padded_to(33), TrustVerdict::Untrusted, std::nullopt,
       "The document's signature is malformed.", false},
  };
  for (const auto& c : cases) {
    RunnablesTrust report = runnables_trust_check(trust, c.content, c.signature, own_identity_cert);
    EXPECT_EQ(report.state, c.state) << c.name;
    EXPECT_EQ(report.source, c.source) << c.name;
    EXPECT_EQ(report.reason, c.reason) << c.name;
    EXPECT_EQ(report.signer.has_value(), c.signer) << c.name;
    // The digest is that of the content passed in, even where the signature was made over other
    // code.
    EXPECT_EQ(report.digest, extract_runnables(c.content).digest) << c.name;
  }

  // Reviewed on this device, every one of them is trusted locally, and a verified signature still
  // names its signer.
  for (const auto& c : cases) mark_reviewed(extract_runnables(c.content).digest);
  for (const auto& c : cases) {
    RunnablesTrust report = runnables_trust_check(trust, c.content, c.signature, own_identity_cert);
    EXPECT_EQ(report.state, TrustVerdict::Trusted) << c.name;
    // A review takes precedence over the certificate chain: rows that had "issuer" in the first
    // pass now say "local".
    EXPECT_EQ(report.source, "local") << c.name;
    EXPECT_EQ(report.reason, std::nullopt) << c.name;
    EXPECT_EQ(report.signer.has_value(), c.signer) << c.name;
  }
}

// The absence of runnables decides the verdict before the signature does: a block signed over this
// very text still leaves signer and reason null.
TEST_F(RunnablesTrustTest, ContentWithoutRunnablesHasNoCommandsWhateverItCarries) {
  const Issued signer = certify(signer_profile("Signer"), nullptr);
  const std::string prose = "Just text\n\n```sh\nnot runnable\n```\n";
  // The digest reported when there is nothing to run, the same with and without a signature.
  const std::string empty_digest = "b8b828aa47b14a6290bf58b2906ee7303c7cba6e76091acfb7fbef67beb8ad47";
  for (const auto& signature : {std::optional<SignedCommands>{},
                                std::optional(testing::signed_block(prose, signer.key.get(), {signer.der}))}) {
    EXPECT_EQ(serialize_runnables_trust(runnables_trust_check(trust, prose, signature, own_identity_cert)),
              R"({"state":"no_commands","source":null,"signer":null,"reason":null,"digest":")" +
                  empty_digest + R"(","commands":[],"scripts":[],"has_hidden_chars":false})");
  }
  EXPECT_FALSE(std::filesystem::exists(trust_file()));  // the store was never read
}

// A zero width space (U+200B) or a right-to-left override (U+202E) raises the flag inside the code
// of script and inline blocks. In the language word or in prose it does not.
TEST_F(RunnablesTrustTest, HiddenCharactersCountInCodeButNotInALanguage) {
  const struct {
    std::string markdown;
    bool hidden;
  } cases[] = {
      {"```py\u200b {run=script}\nprint(1)\n```\n", false},
      {"```py {run=script}\nprint(\u200b1)\n```\n", true},
      {"```sh {run=inline}\nls\u202e\n```\n", true},
      {"```sh {run=inline}\nls\n```\n\n\u200b prose\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runnables_trust_check(trust, c.markdown, std::nullopt, own_identity_cert).has_hidden_chars, c.hidden) << c.markdown;
  }
}

TEST_F(RunnablesTrustTest, TheOwnIdentityCountsAsATrustedSigner) {
  // Stored before the check, since own_identity_cert was set up by the fixture when no identity
  // existed yet and has to find this one when asked.
  auto stored = store_signing_identity(identity, identity_create_body("Me", "", "").value());
  // Stops the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(stored) << stored.error().message;
  IdentitySigner signer(*stored);
  auto block = deserialize_signed_commands(make_signed_commands(signer, kDocument, std::string(64, '0')).value());
  const RunnablesTrust report = runnables_trust_check(trust, kDocument, block.value(), own_identity_cert);
  EXPECT_EQ(report.state, TrustVerdict::Trusted);
  // No certificate was added to the trust store, so this trust comes from the own identity alone.
  EXPECT_EQ(report.source, "signer");
  ASSERT_TRUE(report.signer);
  EXPECT_EQ(report.signer->name, "Me");
}

// The own certificate is whatever the caller hands in, asked for only when a signature is there
// to judge, and trusted as the signer without being in the trust store.
TEST_F(RunnablesTrustTest, TheCallersOwnCertificateIsAskedForOnlyToJudgeASignature) {
  static const Issued own = certify(signer_profile("Own"), nullptr);
  int asked = 0;
  // Counts its calls through the captured reference, which shows when the check needs the
  // certificate.
  const OwnCertificate own_certificate = [&]() -> std::optional<TrustedCert> {
    ++asked;
    return own.trusted(false);
  };
  EXPECT_EQ(runnables_trust_check(trust, kDocument, std::nullopt, own_certificate).state, TrustVerdict::Untrusted);
  // Signed with the own key, yet without runnables there is nothing to judge, so the certificate
  // is not asked for.
  EXPECT_EQ(runnables_trust_check(trust, "prose\n", testing::signed_block("prose\n", own.key.get(), {own.der}),
                                  own_certificate)
                .state,
            TrustVerdict::NoCommands);
  EXPECT_EQ(asked, 0);

  const SignedCommands block = testing::signed_block(kDocument, own.key.get(), {own.der});
  const RunnablesTrust report = runnables_trust_check(trust, kDocument, block, own_certificate);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(report.state, TrustVerdict::Trusted);
  EXPECT_EQ(report.source, "signer");
  // The same block without an own certificate is untrusted again, so the check before it left no
  // lasting trust behind.
  EXPECT_EQ(runnables_trust_check(trust, kDocument, block, OwnCertificate{}).state, TrustVerdict::Untrusted);
}

TEST(SerializeRunnablesTrust, WritesEveryKeyInOrder) {
  RunnablesTrust report;
  report.state = TrustVerdict::Trusted;
  report.source = "issuer";
  // Six different values, so two swapped fields would show up in the JSON.
  report.signer = SignerSummary{"N", "F", "C", "I", "IF", "IC"};
  report.digest = "d";
  // The quotes here and the line break in the script below must come out as JSON escapes. The
  // reason is left unset and must be written as null, not dropped.
  report.commands = {"ls", "say \"hi\""};
  report.scripts = {{"sh", "a\nb"}};
  report.has_hidden_chars = true;
  EXPECT_EQ(serialize_runnables_trust(report),
            R"({"state":"trusted","source":"issuer","signer":{"name":"N","fingerprint":"F","cert":"C",)"
            R"("issuer_name":"I","issuer_fingerprint":"IF","issuer_cert":"IC"},"reason":null,"digest":"d",)"
            R"("commands":["ls","say \"hi\""],"scripts":[{"language":"sh","code":"a\nb"}],"has_hidden_chars":true})");
}

}  // namespace
}  // namespace torvane
