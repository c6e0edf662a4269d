/*
 * Follows a document's command block from making to judging. document_hash covers the whole
 * document, make_signed_commands signs that hash together with the digest of the runnable content,
 * deserialize_signed_commands reads the block back, and verify_commands_signature and
 * check_document_signature decide whether it counts. The tests share one constant document and one
 * EC identity; signed_block joins them into a valid block, which tests copy and then break in one
 * place. Pinned hashes and byte strings hold the hashed and signed layouts still, so a changed
 * layout fails here even when making and verifying still agree with each other.
 */
#include "cmd/trust/signed_commands.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/x509/cert_fixtures.h"
#include "cmd/trust/runnables.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/hex.h"
#include "util/json_write.h"

namespace torvane {
namespace {

using json::Value;
using testing::CertOptions;
using testing::Ext;

// The hash of a document whose parts are all empty, as the first hash test confirms. Elsewhere it
// serves as a well-formed hash that does not belong to the signed document.
const std::string kEmptyDocumentHash =
    "08ab546bf39f8c6b30223e78e55a1b18c55aff8e55550e4893279ee3c60a7120";
// The digest of content with nothing to run. It still covers a tag and two zero counts, so it is
// not the SHA-256 of empty input.
const std::string kEmptyRunnablesDigest =
    "b8b828aa47b14a6290bf58b2906ee7303c7cba6e76091acfb7fbef67beb8ad47";

Value parse(std::string_view text) { return json::read_value(text).value(); }

// Splits a JSON array into its elements, the form in which Document holds threads, highlights and
// history.
std::vector<Value> values(std::string_view array_text) {
  std::vector<Value> out;
  for (const Value& item : parse(array_text)) out.push_back(item);
  return out;
}

// A signing identity made of an OpenSSL key and its certificate chain.
class TestSigner : public CommandsSigner {
 public:
  // The chain is handed out in the order given, and verification looks for the signing certificate
  // at its head.
  TestSigner(EVP_PKEY* key, std::vector<std::string> chain) : key_(key), chain_(std::move(chain)) {}
  Result<std::vector<std::string>> chain_der() const override { return chain_; }
  Result<std::string> sign(std::string_view payload) const override {
    return testing::sign(key_, payload);
  }

 private:
  // Not owned: the key must live as long as the signer.
  EVP_PKEY* key_;
  std::vector<std::string> chain_;
};

// Fails when asked for its chain. Its sign error has a different text, so a maker that went on to
// sign and reported that error instead would be noticed.
class FailingSigner : public CommandsSigner {
 public:
  Result<std::vector<std::string>> chain_der() const override {
    return fail("Set up your signing certificate in Settings \u2192 Trust & Signing first.");
  }
  Result<std::string> sign(std::string_view) const override { return fail("not reached"); }
};

// Holds the arguments of document_hash, so a test can alter one part of a copy and hash it again.
// The images sit in a std::map, which sorts them by name whatever order they are written in.
struct Document {
  std::string title;
  std::string content;
  std::vector<Value> threads;
  std::vector<Value> highlights;
  std::map<std::string, std::string> images;
  std::vector<Value> history;

  // Computed afresh on each call, so a changed copy never carries the hash of its original.
  std::string hash() const {
    return document_hash(title, content, threads, highlights, images, history);
  }
};

// The order of the members matters: key is initialised first because cert_der is made from it in
// the constructor.
struct Identity {
  testing::Pkey key = testing::ec_key();
  std::string cert_der;
  explicit Identity(const CertOptions& options = {})
      : cert_der(testing::self_signed_der(key.get(), options)) {}
  // The signer points at this object's key, so the Identity must outlive it.
  TestSigner signer() const { return TestSigner(key.get(), {cert_der}); }
};

// Made on first use and then kept for the whole run. Tests compare a block's certificate with
// cert_der from a later call, which works only because both calls return the same identity.
const Identity& p256_identity() {
  static const Identity identity;
  return identity;
}

// Several tests lean on these details: the thread has its members out of sorted order and writes
// 1.0 with a fraction, the title has six letters, and the content yields the two commands ls and
// pwd.
const Document kSignedDocument{
    .title = "Deploy",
    .content = "# Deploy\n\n```bash {run=inline}\nls\npwd\n```\n",
    .threads = values(R"([{"id":"t1","b":1.0,"a":[1,2]}])"),
    .highlights = values(R"([{"text":"ls"}])"),
    .images = {{"b.png", "data:b"}, {"a.png", "data:a"}},
    .history = {},
};

// Signs the content and the hash of the same document, so the block is valid for exactly that
// document until a test alters one of them.
Value signed_block(const Document& document = kSignedDocument,
                   const Identity& identity = p256_identity()) {
  TestSigner signer = identity.signer();
  return make_signed_commands(signer, document.content, document.hash()).value();
}

TEST(DocumentHash, MatchesPinnedVectors) {
  EXPECT_EQ(Document{}.hash(), kEmptyDocumentHash);
  Document whole{.title = "T", .content = "hi\n", .threads = values(R"([{"a":1.0}])")};
  EXPECT_EQ(whole.hash(), "7a5022cda72329ebea054765e2f7f73cb1fb28cb8fa5ccb9357969ace96a0683");
  // The same number without its fraction gives another hash: the canonical form keeps 1.0 and 1
  // apart.
  whole.threads = values(R"([{"a":1}])");
  EXPECT_EQ(whole.hash(), "486246f774912fbd2a081edd2b5fa09765862392b10063167f7ccd429c5b17a7");
}

TEST(DocumentHash, CoversEveryPartInCanonicalForm) {
  const std::string base = kSignedDocument.hash();
  // Member order inside values and of the images map never matters.
  Document reordered = kSignedDocument;
  // Only the member order differs from kSignedDocument; the array [1,2] and the spelling 1.0 stay
  // as they were, since changing either changes the value.
  reordered.threads = values(R"([{"a":[1,2],"b":1.0,"id":"t1"}])");
  EXPECT_EQ(reordered.hash(), base);

  const struct {
    std::string name;
    void (*change)(Document&);
  } changes[] = {
      {"title", [](Document& d) { d.title += "!"; }},
      {"content", [](Document& d) { d.content += " "; }},
      {"thread", [](Document& d) { d.threads[0]["b"] = 1; }},
      {"highlight", [](Document& d) { d.highlights.clear(); }},
      {"image entry", [](Document& d) { d.images["a.png"] = "data:c"; }},
      {"history", [](Document& d) { d.history.push_back(Value::object()); }},
      // Parts are length-prefixed, so text cannot move from one part to the next.
      {"title into content",
       [](Document& d) {
         // "Deploy".substr(5) is "y", so the title becomes "Deplo" and the content starts with "y#
         // Deploy". Joined without lengths, both versions would be the same bytes. The content has
         // to be built first: after pop_back, substr(5) would be empty.
         d.content = d.title.substr(5) + d.content;
         d.title.pop_back();
       }},
  };
  for (const auto& c : changes) {
    // A fresh copy for each case keeps the changes from adding up, so each one alone must move the
    // hash.
    Document changed = kSignedDocument;
    c.change(changed);
    EXPECT_NE(changed.hash(), base) << c.name;
  }
}

TEST(CommandsSignaturePayload, LaysOutTagAndLengthPrefixedTexts) {
  const std::string payload =
      commands_signature_payload(kEmptyRunnablesDigest, kEmptyDocumentHash);
  // 23 bytes of tag, a zero byte, then twice a 4-byte length and 64 hex digits: 23 + 1 + 4 + 64 +
  // 4 + 64 = 160.
  EXPECT_EQ(payload.size(), 160u);
  // The first 28 bytes are the tag, its zero byte and the big-endian length 0x40, which is 64.
  EXPECT_EQ(hex_encode(payload.substr(0, 28)),
            "746f7276616e652d636f6d6d616e64732d7369672d76330000000040");
  EXPECT_EQ(payload.substr(28, 64), kEmptyRunnablesDigest);
  EXPECT_EQ(hex_encode(payload.substr(92, 4)), "00000040");
  EXPECT_EQ(sha256_hex(payload),
            "715f76d7657482d7b54caca6ae5d95ce82918a08300f794d7eabbfe24bfe4e85");
  // An empty text still gets its length: 23 + 1 + 4 + 4 + 2 = 34 bytes. The explicit size is
  // needed because the literal contains zero bytes, at which a plain C string would end.
  EXPECT_EQ(commands_signature_payload("", "ab"),
            std::string("torvane-commands-sig-v3\0\0\0\0\0\0\0\0\2ab", 34));
}

TEST(DeserializeSignedCommands, ReadsBothFormsByTheReadingRules) {
  const std::string chain = R"(["Y2VydA=="])";
  // Pastes v in as raw JSON text, so spellings such as 4.0, 4e0 and "4" reach the reader
  // unchanged.
  auto object = [&](std::string v) {
    return R"({"v":)" + v + R"(,"digest":"d","document":"h","chain":)" + chain +
           R"(,"signature":"c2ln"})";
  };
  // The fields stand in the same order as the elements of the array form: v, digest, document,
  // chain, signature.
  const SignedCommands expected{4, "d", "h", {"Y2VydA=="}, "c2ln"};
  // No block means that reading must fail. v has to be an integer from 0 to 255, the array form
  // needs exactly five elements, the last of two equal names wins and unknown members are skipped.
  // Reading checks shape only: empty texts and an empty chain pass here and are left to
  // verification.
  const struct {
    std::string text;
    std::optional<SignedCommands> block;
  } cases[] = {
      {object("4"), expected},
      {R"({"signature":"c2ln","chain":["Y2VydA=="],"document":"h","digest":"d","v":4,"x":null})",
       expected},
      {R"([4,"d","h",["Y2VydA=="],"c2ln"])", expected},
      {object("0"), SignedCommands{0, "d", "h", {"Y2VydA=="}, "c2ln"}},
      {object("255"), SignedCommands{255, "d", "h", {"Y2VydA=="}, "c2ln"}},
      {R"({"v":4,"digest":"first","digest":"d","document":"h","chain":["Y2VydA=="],"signature":"c2ln"})",
       expected},
      {R"({"v":1,"digest":"","document":"","chain":[],"signature":""})",
       SignedCommands{1, "", "", {}, ""}},
      {object("256"), std::nullopt},
      {object("-1"), std::nullopt},
      {object("4.0"), std::nullopt},
      {object("4e0"), std::nullopt},
      {object("\"4\""), std::nullopt},
      {R"({"digest":"d","document":"h","chain":[],"signature":"s"})", std::nullopt},
      {R"({"v":4,"digest":"d","document":"h","chain":"c","signature":"s"})", std::nullopt},
      {R"({"v":4,"digest":"d","document":"h","chain":[1],"signature":"s"})", std::nullopt},
      {R"({"v":4,"digest":1,"document":"h","chain":[],"signature":"s"})", std::nullopt},
      {R"({"v":4,"digest":"d","document":null,"chain":[],"signature":"s"})", std::nullopt},
      {R"([4,"d","h",[]])", std::nullopt},
      {R"([4,"d","h",[],"s",null])", std::nullopt},
      {R"("block")", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each text is read along two routes, from a node and from a value, and both must give the
    // same answer, including for repeated names and numbers with a fraction.
    auto node = json::read_node(c.text).value();
    auto from_node = deserialize_signed_commands(node);
    auto from_value = deserialize_signed_commands(parse(c.text));
    if (c.block) {
      ASSERT_TRUE(from_node) << c.text << ": " << from_node.error().placed_text();
      ASSERT_TRUE(from_value) << c.text << ": " << from_value.error().placed_text();
      EXPECT_EQ(*from_node, *c.block) << c.text;
      EXPECT_EQ(*from_value, *c.block) << c.text;
    } else {
      EXPECT_FALSE(from_node) << c.text;
      EXPECT_FALSE(from_value) << c.text;
    }
  }
}

TEST(MakeSignedCommands, WritesTheBlockInSortedOrderAndItVerifies) {
  const Value block = signed_block();
  const Runnables runnables = extract_runnables(kSignedDocument.content);
  const std::string hash = kSignedDocument.hash();
  // The signature cannot be known beforehand, so it is copied from the block itself. This
  // comparison fixes the member order and the other values; whether the signature is good is
  // settled by the verification below.
  EXPECT_EQ(json::write_compact(block), R"({"chain":[")" + base64_encode(p256_identity().cert_der) +
                                            R"("],"digest":")" + runnables.digest +
                                            R"(","document":")" + hash + R"(","signature":")" +
                                            block["signature"].get<std::string>() + R"(","v":4})");

  auto read = deserialize_signed_commands(block).value();
  auto signer = verify_commands_signature(read, runnables.digest, hash);
  ASSERT_TRUE(signer);
  // A successful check returns the certificate from the head of the chain, which tells the caller
  // who signed.
  EXPECT_EQ(signer->der(), p256_identity().cert_der);
  // Without a document hash only the block's own consistency and signature count.
  EXPECT_TRUE(verify_commands_signature(read, runnables.digest, std::nullopt));
  auto check = check_document_signature(block, kSignedDocument.content, hash);
  EXPECT_EQ(check.trust, block);
  EXPECT_EQ(check.problem, std::nullopt);
}

TEST(MakeSignedCommands, SignsWithRsaAndWithoutRunnableContent) {
  static const testing::Pkey rsa = testing::rsa_key(2048);
  const std::string cert = testing::self_signed_der(rsa.get());
  // The second certificate did not issue the first, which is self-signed. The block still
  // verifies, because the chain is not followed here.
  TestSigner signer(rsa.get(), {cert, p256_identity().cert_der});
  Document plain{.title = "Notes", .content = "no code here\n"};
  Value block = make_signed_commands(signer, plain.content, plain.hash()).value();
  EXPECT_EQ(block["digest"], kEmptyRunnablesDigest);
  EXPECT_EQ(block["chain"].size(), 2u);
  // An RSA signature is as long as its modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(base64_decode(block["signature"].get<std::string>()).value().size(), 256u);
  EXPECT_EQ(check_document_signature(block, plain.content, plain.hash()).problem, std::nullopt);
}

TEST(MakeSignedCommands, PassesTheIdentityErrorOn) {
  // The content and the hash play no part here; the error from chain_der must come back word for
  // word.
  auto block = make_signed_commands(FailingSigner(), "x", kEmptyDocumentHash);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().message,
            "Set up your signing certificate in Settings \u2192 Trust & Signing first.");
}

TEST(VerifyCommandsSignature, ArrayFormAndOtherVersionsVerifyLikeTheObject) {
  const Value block = signed_block();
  const std::string digest = block["digest"];
  const std::string hash = kSignedDocument.hash();
  Value array = Value::array(
      {block["v"], block["digest"], block["document"], block["chain"], block["signature"]});
  // form is a copy, so writing v into it leaves block and array as they were.
  for (Value form : {block, array}) {
    // The signed payload holds the digest and the document hash but not v, so another version
    // number in range leaves the signature valid.
    for (int v : {4, 3, 200}) {
      if (form.is_object())
        form["v"] = v;
      else
        form[0] = v;
      auto read = deserialize_signed_commands(form);
      ASSERT_TRUE(read) << form;
      EXPECT_TRUE(verify_commands_signature(*read, digest, hash)) << form;
      // The block comes back in the form it was given, array or object and with its own v, not
      // rewritten into one standard form.
      EXPECT_EQ(check_document_signature(form, kSignedDocument.content, hash).trust, form);
    }
  }
}

TEST(VerifyCommandsSignature, RefusesEveryBrokenPart) {
  const Value block = signed_block();
  const std::string digest = block["digest"];
  const std::string hash = kSignedDocument.hash();
  // A new Identity has its own key, so this certificate is well formed but does not match the
  // signature.
  const std::string other_cert = base64_encode(Identity().cert_der);
  // Signed by a key whose certificate allows only keyEncipherment.
  const Identity no_signing(
      CertOptions{.extensions = {{"2.5.29.15", std::string("\x03\x02\x05\x20", 4)}}});
  // A certificate whose key usage names nonRepudiation, which is accepted for signing just as a
  // certificate without the extension is.
  const Identity non_repudiation(
      CertOptions{.extensions = {{"2.5.29.15", std::string("\x03\x02\x06\x40", 4)}}});

  // Each altered block is built by a lambda called on the spot, working on a copy, so block stays
  // valid for the later cases.
  const struct {
    std::string name;
    Value block;
    bool valid;
  } cases[] = {
      {"as made", block, true},
      {"empty chain",
       [&] {
         Value b = block;
         b["chain"] = Value::array();
         return b;
       }(),
       false},
      {"garbage chain head",
       [&] {
         Value b = block;
         b["chain"][0] = "bm90IGEgY2VydA==";
         return b;
       }(),
       false},
      {"garbage after the head is not looked at",
       [&] {
         // Only the head of the chain is used, so a later entry need not even be a certificate.
         Value b = block;
         b["chain"].push_back("garbage");
         return b;
       }(),
       true},
      {"other certificate",
       [&] {
         Value b = block;
         b["chain"][0] = other_cert;
         return b;
       }(),
       false},
      {"signature not Base64",
       [&] {
         Value b = block;
         // One trailing line feed is enough for refusal, because the Base64 is read strictly.
         b["signature"] = b["signature"].get<std::string>() + "\n";
         return b;
       }(),
       false},
      {"digest in upper case",
       [&] {
         // The digest is compared as text, so the same hash value in upper case does not match.
         Value b = block;
         std::string upper = b["digest"];
         // std::toupper is undefined for negative values other than EOF, hence the step through
         // unsigned char.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         b["digest"] = upper;
         return b;
       }(),
       false},
      {"key usage forbids signing", signed_block(kSignedDocument, no_signing), false},
      {"nonRepudiation is enough", signed_block(kSignedDocument, non_repudiation), true},
  };
  for (const auto& c : cases) {
    // Every block here can still be read, so a refusal comes from verification and not from the
    // reader.
    auto read = deserialize_signed_commands(c.block).value();
    EXPECT_EQ(verify_commands_signature(read, digest, hash).has_value(), c.valid) << c.name;
  }
  auto read = deserialize_signed_commands(block).value();
  // The block is intact in these two checks; what fails is the comparison with the digest or hash
  // the caller expects.
  EXPECT_FALSE(verify_commands_signature(read, kEmptyRunnablesDigest, hash));
  EXPECT_FALSE(verify_commands_signature(read, digest, kEmptyDocumentHash));
  // A signature over other bytes: the block's document was rewritten to match another hash.
  read.document = kEmptyDocumentHash;
  // The block and the caller now agree on the hash, so only the signature over the rebuilt payload
  // can reveal the change.
  EXPECT_FALSE(verify_commands_signature(read, digest, kEmptyDocumentHash));
}

TEST(CheckDocumentSignature, NamesTheProblemOfEachDroppedBlock) {
  const Value block = signed_block();
  // Three outcomes are told apart: a block that cannot be read, a readable block whose document
  // hash differs, and a block with the right hash that still fails verification.
  const std::string format("This document's signature is in a format Torvane doesn't know, so it doesn't count.");
  const std::string changed("This document was changed after it was signed, so its signature doesn't count.");
  const std::string invalid("This document's signature is invalid, so it doesn't count.");
  // Returns an altered copy of the signed document. The block beside it in the table was made for
  // the original, so the two hashes differ.
  auto with = [](void (*change)(Document&)) {
    Document d = kSignedDocument;
    change(d);
    return d;
  };

  // An absent trust and a JSON null are separate inputs, and both mean an unsigned document:
  // nothing is returned and no problem is named.
  const struct {
    std::string name;
    std::optional<Value> trust;
    Document document;
    std::optional<std::string> problem;
  } cases[] = {
      {"valid", block, kSignedDocument, std::nullopt},
      {"absent", std::nullopt, kSignedDocument, std::nullopt},
      {"null", Value(nullptr), kSignedDocument, std::nullopt},
      {"a string", Value("signed"), kSignedDocument, format},
      {"v 256",
       [&] {
         Value b = block;
         b["v"] = 256;
         return b;
       }(),
       kSignedDocument, format},
      {"v -1",
       [&] {
         Value b = block;
         b["v"] = -1;
         return b;
       }(),
       kSignedDocument, format},
      {"v 4.0",
       [&] {
         Value b = block;
         // A floating-point 4.0 is refused although it equals 4, as the reader refuses that
         // spelling in text.
         b["v"] = 4.0;
         return b;
       }(),
       kSignedDocument, format},
      {"v missing",
       [&] {
         Value b = block;
         b.erase("v");
         return b;
       }(),
       kSignedDocument, format},
      {"four elements", Value::array({4, "d", "h", Value::array()}), kSignedDocument, format},
      {"title changed", block, with([](Document& d) { d.title = "Other"; }), changed},
      {"image changed", block, with([](Document& d) { d.images["a.png"] = "x"; }), changed},
      {"thread changed", block, with([](Document& d) { d.threads[0]["id"] = "t2"; }), changed},
      {"history added", block, with([](Document& d) { d.history = values("[{}]"); }), changed},
      {"garbage chain head",
       [&] {
         Value b = block;
         // The document hash still matches, so the problem is named as invalid and not as changed.
         b["chain"][0] = "AAAA";
         return b;
       }(),
       kSignedDocument, invalid},
      {"extra member ignored",
       [&] {
         Value b = block;
         // The extra member is ignored when checking but kept in the returned block, which must
         // equal the input.
         b["note"] = 1;
         return b;
       }(),
       kSignedDocument, std::nullopt},
  };
  for (const auto& c : cases) {
    auto check = check_document_signature(c.trust, c.document.content, c.document.hash());
    EXPECT_EQ(check.problem, c.problem) << c.name;
    // A block that names a problem is never handed back, so a caller cannot go on using it by
    // overlooking the message.
    if (c.problem || !c.trust || c.trust->is_null()) {
      EXPECT_EQ(check.trust, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(check.trust, c.trust) << c.name;
    }
  }
}

TEST(CheckDocumentSignature, ContentWithOtherCommandsUnderTheSameHashIsInvalid) {
  // A block moved onto content with other commands: the hash given matches the block, but
  // the runnables digest of the content does not.
  const Value block = signed_block();
  const std::string content = "```bash {run=inline}\nrm -rf /\n```\n";
  // The hash is taken from the caller and not worked out from the content, so the mismatch shows
  // up in the runnables digest and is reported as invalid.
  auto check = check_document_signature(block, content, kSignedDocument.hash());
  EXPECT_EQ(check.problem, "This document's signature is invalid, so it doesn't count.");
  EXPECT_EQ(check.trust, std::nullopt);
  // Text around the commands is covered only by the document hash.
  Document prose = kSignedDocument;
  // The added paragraph holds no code block, so the digest stays the same. A change to the content
  // alone does move the document hash, as the hash tests show.
  prose.content = "Intro\n\n" + prose.content;
  EXPECT_EQ(extract_runnables(prose.content).digest, block["digest"]);
}

}  // namespace
}  // namespace torvane
