/*
 * Tests how a PDF saved with a signature placeholder becomes a signed one: the real offsets go
 * into /ByteRange, the bytes around the /Contents hole are hashed, and the CMS structure is
 * written into the hole as hex. Most tests build an input with placeholder_file, run
 * fill_signature_placeholder on it and look at the result. For the contents of the signature,
 * signed_parts gets the DER and the covered bytes back out, and take_apart splits that DER for
 * byte-by-byte comparison. The file's length must stay the same throughout, because the offsets
 * count on it. Further tests cover refusals and look-alike placeholders outside the dictionary's
 * own values.
 */
#include "cmd/pdf/cms_signature.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/pdf/pdf_fixture.h"
#include "cmd/pdf/pdf_signature_check.h"
#include "lib/x509/der.h"
#include "util/hash.h"

namespace torvane {
namespace {

using namespace testing;

// A saved file as the post-processor leaves it: the /Contents placeholder at `contents_at`,
// the byte-range array written as `array`, the whole `total` bytes long.
// `before` comes ahead of the signature object, which begins at kHeader.size() + before.size().
constexpr std::string_view kHeader = "%PDF-1.7\n";
std::string placeholder_file(std::size_t contents_at, std::size_t total, const std::string& array,
                             const std::string& before = "") {
  std::string head = std::string(kHeader) + before + "1 0 obj\n<< /Type /Sig /ByteRange " + array + " /Contents ";
  // Spaces fill the gap so that the '<' lands exactly at contents_at. An offset smaller than the
  // text so far would cut that text off instead.
  head.resize(contents_at, ' ');
  // The placeholder size includes both angle brackets: 32770 bytes are 32768 hex digits, room for
  // 16384 bytes of DER.
  std::string needle(kContentsPlaceholderSize, '0');
  needle.front() = '<';
  needle.back() = '>';
  std::string file = head + needle + " >>\nendobj\n";
  // The filler starts with '%', which begins a comment in PDF. A total smaller than the text would
  // cut off the end of the object.
  file.resize(total, '%');
  return file;
}

struct CmsParts {
  std::vector<std::string> certificates;  // in SET order
  std::string signed_attributes;           // the [0] element as it stands in the SignerInfo
  std::string signature_algorithm;         // its encoding
  std::string signature;
};

// Walks ContentInfo → SignedData → certificates and the one SignerInfo with the strict reader.
CmsParts take_apart(std::string_view der_bytes) {
  EXPECT_TRUE(der::check_strict(der_bytes)) << "not strict DER";
  CmsParts parts;
  der::Reader top(der_bytes);
  auto content_info = top.read(der::kSequence).value();
  auto ci = der::Reader::inside(content_info);
  EXPECT_EQ(der::oid_text(ci.read(der::kObjectIdentifier).value().contents), "1.2.840.113549.1.7.2");
  auto wrapper = ci.read(der::context_tag(0, true)).value();
  auto signed_data = der::Reader::inside(der::Reader::inside(wrapper).read(der::kSequence).value());
  // Version 1 is the CMS value for plain data signed by a signer who is named by issuer and serial
  // number.
  EXPECT_EQ(signed_data.read(der::kInteger).value().contents, std::string("\x01", 1));
  auto digests = signed_data.read(der::kSet).value();
  EXPECT_EQ(digests.encoding, std::string("\x31\x0d\x30\x0b\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 15));
  auto encap = signed_data.read(der::kSequence).value();
  // The length 0b is 11 bytes, all taken by the content type's OID with its two-byte header. No
  // content follows, so the signature is detached and the signed bytes stay in the PDF.
  EXPECT_EQ(encap.encoding, std::string("\x30\x0b\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 13));
  auto certificates = der::Reader::inside(signed_data.read(der::context_tag(0, true)).value());
  while (!certificates.at_end()) parts.certificates.emplace_back(certificates.read().value().encoding);
  auto signer_infos = der::Reader::inside(signed_data.read(der::kSet).value());
  // Nothing may follow the signer infos, and the set holds a single signer.
  EXPECT_TRUE(signed_data.expect_end());
  auto info = der::Reader::inside(signer_infos.read(der::kSequence).value());
  EXPECT_TRUE(signer_infos.at_end());
  EXPECT_EQ(info.read(der::kInteger).value().contents, std::string("\x01", 1));
  // These two are read only to step over them, since the reader goes strictly forward; a different
  // tag in their place would still be noticed.
  info.read(der::kSequence).value();  // sid
  info.read(der::kSequence).value();  // digestAlgorithm
  parts.signed_attributes = std::string(info.read(der::context_tag(0, true)).value().encoding);
  parts.signature_algorithm = std::string(info.read(der::kSequence).value().encoding);
  parts.signature = std::string(info.read(der::kOctetString).value().contents);
  // The signature value is the last field, so there are no unsigned attributes.
  EXPECT_TRUE(info.expect_end());
  return parts;
}

TEST(HexUpper, TwoUpperCaseDigitsPerByte) {
  EXPECT_EQ(hex_upper(""), "");
  // The length is given because the text starts with a zero byte, which would otherwise end it. 0F
  // shows that a leading zero is kept, and AB and FF that high bytes do not turn negative.
  EXPECT_EQ(hex_upper(std::string("\x00\x0f\xab\xff", 4)), "000FABFF");
}

TEST(FillSignaturePlaceholder, WritesTheRangeInPlaceAndSignsTheRest) {
  auto signer = make_signer(ec_key());
  // The worked example, in the array layout "[0 …]" and in qpdf's "[ 0 … ]".
  const struct {
    std::string array;
    // The hole runs from 1000 to 1000 + 32770 = 33770, and 50000 - 33770 = 16230 bytes follow. The
    // first array is 36 characters long and the new text 19, so 16 spaces and the bracket fill it
    // up; qpdf's form has two characters more and needs 18 spaces.
    std::string expected;
  } cases[] = {
      {"[0 9999999999 9999999999 9999999999]", "[0 1000 33770 16230" + std::string(16, ' ') + "]"},
      {"[ 0 9999999999 9999999999 9999999999 ]", "[0 1000 33770 16230" + std::string(18, ' ') + "]"},
  };
  for (const auto& c : cases) {
    const std::string file = placeholder_file(1000, 50000, c.array);
    auto filled = fill_signature_placeholder(file, kHeader.size(), *signer.identity);
    ASSERT_TRUE(filled) << filled.error().message;
    ASSERT_EQ(filled->size(), file.size());
    EXPECT_NE(filled->find(c.expected), std::string::npos) << c.array;
    auto parts = signed_parts(*filled);
    EXPECT_EQ(parts.a, 1000u);
    // Upper-case hex of the DER, then the zeros that were not needed.
    const std::string hex = filled->substr(1001, 32768);
    // The digits begin one past the '<' at 1000. A DER of n bytes uses 2n of the 32768 digits, and
    // the rest stay '0'.
    EXPECT_EQ(hex, hex_upper(parts.der) + std::string(32768 - 2 * parts.der.size(), '0'));
    // Nothing outside the range text and the hex changed.
    std::string expected = file;
    const auto open = file.find('[');
    // The closing bracket is left out of the copy, because the one already in the file keeps its
    // place.
    std::copy(c.expected.begin(), c.expected.end() - 1, expected.begin() + static_cast<long>(open));
    std::copy(hex.begin(), hex.end(), expected.begin() + 1001);
    EXPECT_EQ(*filled, expected);
  }
}

TEST(FillSignaturePlaceholder, SignedAttributesCarryTheDigestAndVerify) {
  for (auto* signer : {new TestSigner(make_signer(rsa_key(2048))), new TestSigner(make_signer(ec_key()))}) {
    // Takes over the signer made with new in the list, so it is freed at the end of its round.
    std::unique_ptr<TestSigner> owned(signer);
    auto filled = fill_signature_placeholder(placeholder_file(600, 40000, "[0 9999999999 9999999999 9999999999]"), kHeader.size(),
                                             *signer->identity);
    ASSERT_TRUE(filled) << filled.error().message;
    auto parts = signed_parts(*filled);
    auto cms = take_apart(parts.der);
    // The length byte 84 is 132 in decimal: 26 for the content type, 17 + 32 for the digest and 25
    // + 32 for the certificate hash.
    ASSERT_EQ(cms.signed_attributes.substr(0, 3), "\xa0\x81\x84");
    std::string to_sign = cms.signed_attributes;
    // CMS signs the attributes under the SET tag 31, not under the tag a0 they carry in the
    // SignerInfo. Without this swap the signature would not verify.
    to_sign[0] = '\x31';
    EXPECT_TRUE(verify_with_certificate(signer->identity->chain.front(), to_sign, cms.signature));
    // contentType, messageDigest (of the two ranges) and signingCertificateV2, in that order.
    const Sha256Digest digest = sha256(parts.ranges);
    const Sha256Digest cert_hash = sha256(signer->chain_der.front());
    // DER sorts the members of a SET by their encodings. These differ first in the length byte,
    // 18, 2f and 37, which gives this order.
    const std::string expected =
        std::string("\x30\x18\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x03\x31\x0b\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 26) +
        std::string("\x30\x2f\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x04\x31\x22\x04\x20", 17) +
        std::string(reinterpret_cast<const char*>(digest.data()), 32) +
        std::string("\x30\x37\x06\x0b\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x02\x2f\x31\x28\x30\x26\x30\x24\x30\x22\x04\x20", 25) +
        std::string(reinterpret_cast<const char*>(cert_hash.data()), 32);
    EXPECT_EQ(cms.signed_attributes.substr(3), expected);
    const bool rsa = signer->identity->signing_key.kind() == SigningKeyKind::Rsa;
    // The RSA identifier ends in an explicit NULL (05 00), while the ECDSA one has no parameters
    // at all.
    EXPECT_EQ(cms.signature_algorithm,
              rsa ? std::string("\x30\x0d\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b\x05\x00", 15)
                  : std::string("\x30\x0a\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02", 12));
  }
}

TEST(FillSignaturePlaceholder, RsaOutputIsTheSameEveryTime) {
  auto signer = make_signer(rsa_key(2048));
  const std::string file = placeholder_file(700, 45000, "[0 9999999999 9999999999 9999999999]");
  // This works for RSA because its padding here uses no random bytes and the signed attributes
  // hold no time. An ECDSA signature usually differs from one run to the next.
  EXPECT_EQ(fill_signature_placeholder(file, kHeader.size(), *signer.identity).value(),
            fill_signature_placeholder(file, kHeader.size(), *signer.identity).value());
}

TEST(FillSignaturePlaceholder, CertificatesGoInEncodingOrder) {
  // root → two intermediates → leaf, handed over leaf first.
  auto root = ec_key(), mid1 = ec_key(), mid2 = ec_key(), leaf = ec_key();
  auto options = [](std::string subject, std::string issuer, long serial) {
    CertOptions s;
    s.subject = {{"2.5.4.3", V_ASN1_UTF8STRING, subject}};
    s.issuer = {{"2.5.4.3", V_ASN1_UTF8STRING, issuer}};
    s.serial = serial;
    return s;
  };
  std::vector<std::string> chain{make_certificate_der(options("Leaf", "Mid 2", 9), leaf.get(), mid2.get()),
                                 make_certificate_der(options("Mid 2", "Mid 1", 3), mid2.get(), mid1.get()),
                                 make_certificate_der(options("Mid 1", "Root", 2), mid1.get(), root.get()),
                                 make_certificate_der(options("Root", "Root", 1), root.get(), root.get())};
  const SigningIdentity identity = identity_of(leaf.get(), chain);
  // The digest is arbitrary, as only the certificates are looked at here.
  auto der = build_cms_signed_data(identity, sha256("x"));
  ASSERT_TRUE(der) << der.error().message;
  auto cms = take_apart(*der);
  auto sorted = chain;
  // std::string compares its characters as unsigned bytes, which is the order DER asks for in a
  // SET. A signed comparison would put bytes from 80 upwards first.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(cms.certificates, sorted);

  // The same certificate twice cannot form the SET.
  chain.push_back(chain[1]);
  auto twice = build_cms_signed_data(identity_of(leaf.get(), chain), sha256("x"));
  ASSERT_FALSE(twice);
  // Only the prefix is fixed; the detail after it may change.
  EXPECT_TRUE(twice.error().message.starts_with("Signing failed: ")) << twice.error().message;
}

TEST(FillSignaturePlaceholder, AnOversizedChainIsRefused) {
  auto leaf = ec_key();
  std::vector<std::string> chain{self_signed_der(leaf.get())};
  // Twelve certificates of about 1.5 KB each: the DER passes 16384 bytes.
  for (long i = 0; i < 12; ++i) {
    CertOptions options;
    options.subject = {{"2.5.4.3", V_ASN1_UTF8STRING, "Padding " + std::to_string(i)},
                    {"2.5.4.10", V_ASN1_UTF8STRING, std::string(1200, 'p')}};
    // Serial, subject and key differ for each certificate. Two equal ones would be refused as
    // duplicates before the size could matter.
    options.serial = 100 + i;
    auto other = ec_key();
    chain.push_back(self_signed_der(other.get(), options));
  }
  const std::string file = placeholder_file(500, 40000, "[0 9999999999 9999999999 9999999999]");
  auto filled = fill_signature_placeholder(file, kHeader.size(), identity_of(leaf.get(), chain));
  ASSERT_FALSE(filled);
  EXPECT_EQ(filled.error().message, "Signature too large (certificate chain too long).");
}

TEST(FillSignaturePlaceholder, PlaceholderFaults) {
  auto signer = make_signer(ec_key());
  const std::string good = placeholder_file(500, 40000, "[0 9999999999 9999999999 9999999999]");
  std::string no_contents = good;
  // Offset 500 is the '<' of the hole, so the run of zeros no longer has its opening bracket.
  no_contents[500] = '(';
  std::string no_range = good;
  // Five digits are swapped for five others. The file keeps its length and the array its brackets,
  // and only the placeholder numbers no longer match.
  no_range.replace(good.find("9999999999 9999999999 9999999999"), 5, "88888");
  std::string no_open = good;
  // The array's bracket is the first '[' in the file, as no earlier object was passed to
  // placeholder_file.
  no_open[good.find('[')] = ' ';
  std::string no_close = good;
  no_close[good.find(']')] = ' ';
  const struct {
    const std::string* file;
    std::string message;
  } cases[] = {
      {&no_contents, "Signature placeholder not found."},
      {&no_range, "ByteRange placeholder not found."},
      {&no_open, "Malformed ByteRange."},
      {&no_close, "Malformed ByteRange."},
  };
  for (const auto& c : cases) {
    auto filled = fill_signature_placeholder(*c.file, kHeader.size(), *signer.identity);
    ASSERT_FALSE(filled) << c.message;
    EXPECT_EQ(filled.error().message, c.message);
  }
}

TEST(FillSignaturePlaceholder, TheRangeTextOfAnotherObjectIsLeftAlone) {
  // Page text that happens to hold the placeholder numbers comes before the signature object.
  auto signer = make_signer(ec_key());
  // The text holds the same three numbers as the array, so a plain search from the start of the
  // file would stop here first.
  const std::string decoy = "2 0 obj\n<< /Length 40 >>\nstream\n(9999999999 9999999999 9999999999) Tj\nendstream\nendobj\n";
  const std::string file = placeholder_file(900, 40000, "[0 9999999999 9999999999 9999999999]", decoy);
  auto filled = fill_signature_placeholder(file, kHeader.size() + decoy.size(), *signer.identity);
  ASSERT_TRUE(filled) << filled.error().message;
  // The header is 9 bytes long, so the decoy begins at offset 9.
  EXPECT_EQ(filled->substr(9, decoy.size()), decoy);
  // The hole ends at 900 + 32770 = 33670, which leaves 40000 - 33670 = 6330 bytes.
  EXPECT_NE(filled->find("/ByteRange [0 900 33670 6330 "), std::string::npos);
}

TEST(FillSignaturePlaceholder, OnlyTheDictionarysOwnValuesAreFilled) {
  // Copies of both placeholders in an earlier object (an /Info dictionary as qpdf writes a
  // /Contents of zero bytes) and in a text of the signature dictionary itself.
  auto signer = make_signer(ec_key());
  // As long as the real hole, brackets included, so that its size cannot tell the two apart.
  const std::string zeros = "<" + std::string(kContentsPlaceholderSize - 2, '0') + ">";
  const std::string info = "2 0 obj\n<< /ByteRange [0 9999999999 9999999999 9999999999] /Contents " + zeros +
                           " >>\nendobj\n";
  // Skipping this string takes both rules of PDF strings: an escaped bracket does not count, and
  // inner brackets nest. Taking the first "\)" for the end would expose the copies behind it.
  const std::string text = "(a \\) [0 9999999999 9999999999 9999999999] " + zeros + " (\\(nested\\)))";
  const struct {
    std::string before;
    std::string array;  // the signature dictionary's /ByteRange, with what precedes /Contents
  } cases[] = {
      {info, "[0 9999999999 9999999999 9999999999]"},
      {"", "[0 9999999999 9999999999 9999999999] /ContactInfo " + text},
      {info, "[ 0 9999999999 9999999999 9999999999 ] /ContactInfo " + text},
  };
  for (const auto& c : cases) {
    // The fixed text around the array takes 44 characters, so an allowance of 100 leaves 56 spaces
    // before the hole and cuts nothing off.
    const std::size_t at = kHeader.size() + c.before.size() + c.array.size() + 100;
    const std::string file = placeholder_file(at, at + kContentsPlaceholderSize + 20000, c.array, c.before);
    auto filled = fill_signature_placeholder(file, kHeader.size() + c.before.size(), *signer.identity);
    ASSERT_TRUE(filled) << filled.error().message;
    EXPECT_EQ(filled->size(), file.size());
    EXPECT_EQ(filled->substr(9, c.before.size()), c.before);
    if (c.array.find(text) != std::string::npos) {
      EXPECT_NE(filled->find(text), std::string::npos);
    }
    // The search starts at the signature object, which skips the array in the earlier object.
    const auto open = filled->find('[', filled->find("/ByteRange", kHeader.size() + c.before.size()));
    unsigned long long zero = 1, a = 0, b = 0, rest = 0;
    // The space in the format matches any amount of white space, even none, so it reads both "[0"
    // and "[ 0".
    ASSERT_EQ(std::sscanf(filled->c_str() + open, "[ %llu %llu %llu %llu", &zero, &a, &b, &rest), 4);
    EXPECT_EQ(a, at) << "the range names the dictionary's own hole";
    // The second range has to reach exactly to the end of the file.
    EXPECT_EQ(b + rest, file.size());
    // A separate check of the finished file: the range that was written must satisfy the signature
    // checker too.
    const SignatureCheck check = check_signature_range(*filled, {zero, a, b, rest});
    EXPECT_FALSE(check.problem) << *check.problem;
  }
}

TEST(LocateSignaturePlaceholders, ReadsTheDictionaryAtTheGivenOffset) {
  const std::string file = placeholder_file(800, 40000, "[0 9999999999 9999999999 9999999999]");
  auto places = locate_signature_placeholders(file, kHeader.size());
  ASSERT_TRUE(places) << places.error().message;
  // The position is that of the '<' itself, and the two range positions are those of the brackets,
  // not of the text between them.
  EXPECT_EQ(places->contents_at, 800u);
  EXPECT_EQ(file[places->range_open], '[');
  EXPECT_EQ(file[places->range_close], ']');
  // Any other offset is not the start of an object.
  for (std::size_t at : {std::size_t{0}, kHeader.size() + 1, std::size_t{800}, file.size()}) {
    EXPECT_FALSE(locate_signature_placeholders(file, at)) << at;
  }
}

}  // namespace
}  // namespace torvane
