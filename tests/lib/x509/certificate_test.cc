/*
 * Makes certificates with the OpenSSL fixtures, hands them to decode_certificate as Base64 and
 * checks the outcome: the error for input that is not strict DER, the fields read, names, key
 * identity, key usage, the right to issue and signature checks. Many tests run a table of options
 * through certificate_with, which builds, signs and decodes in one step. Malformed encodings are
 * made in two ways: by patching bytes of finished DER, which leaves its signature stale, or by a
 * hook that alters the X509 object before it is signed.
 */
#include "lib/x509/certificate.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/x509v3.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/x509/cert_fixtures.h"
#include "lib/x509/der.h"
#include "lib/x509/large_rsa_keys.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/hex.h"

namespace torvane {
namespace {

using testing::Attr;
using testing::CertOptions;
using testing::Ext;

constexpr const char* kKeyUsage = "2.5.29.15";
constexpr const char* kBasicConstraints = "2.5.29.19";

// Hex digits with spaces between bytes for readability.
std::string bytes(std::string_view spaced) {
  // Only the spaces are dropped, so "03 02 05 20" gives the four bytes 03 02 05 20.
  std::string digits;
  for (char c : spaced) {
    if (c != ' ') digits += c;
  }
  return hex_decode(digits).value();
}

// One issuer for every fixture whose own signature does not matter.
EVP_PKEY* issuer_key() {
  // Made on the first call and kept for the rest of the run, so the raw pointer stays valid in
  // every test.
  static testing::Pkey key = testing::ec_key();
  return key.get();
}

// A different key from issuer_key, so a certificate made with both cannot verify its own
// signature.
EVP_PKEY* subject_key() {
  static testing::Pkey key = testing::ec_key();
  return key.get();
}

// For DER that has to decode: the result is taken without a look at the error, so tests of
// refusals call decode_certificate themselves.
Certificate certificate_for(const std::string& der) {
  return decode_certificate(base64_encode(der)).value();
}

// The signature is by issuer_key whatever the options say. With options.issuer empty the
// certificate names itself as issuer, yet its own key did not sign it.
Certificate certificate_with(const CertOptions& options, EVP_PKEY* key = subject_key()) {
  return certificate_for(testing::make_certificate_der(options, key, issuer_key()));
}

// The element at `offset` has a long-form length; it gets a redundant leading zero octet, and
// the outer SEQUENCE's length grows by one.
std::string with_padded_length(std::string der, std::size_t offset) {
  // In the long form the low seven bits of the first length octet count the octets that follow:
  // 0x82 gives 2.
  auto length_octets = [&](std::size_t at) {
    return static_cast<unsigned char>(der[at + 1]) & 0x7fu;
  };
  EXPECT_GE(static_cast<unsigned char>(der[offset + 1]), 0x81);
  std::size_t count = length_octets(offset);
  // A header of 30 82 01 50 turns into 30 83 00 01 50: the same length written with one octet more
  // than needed.
  der[offset + 1] = static_cast<char>(0x80 | (count + 1));
  der.insert(offset + 2, 1, '\0');
  // Padding the outer header leaves its contents as long as before, so the outer length changes
  // only when an inner element grew.
  if (offset != 0) {
    // Add one to the outer big-endian length.
    for (std::size_t i = 1 + length_octets(0); i >= 2; --i) {
      // Stops at the first octet that does not wrap to zero, which carries to the left: 01 ff
      // becomes 02 00.
      if (++der[i] != '\0') break;
    }
  }
  return der;
}

// Where the tbsCertificate starts: after the outer identifier and length octets.
std::size_t tbs_offset(const std::string& der) {
  // For 30 82 xx xx this is 2 + 2 = 4. It needs an outer length in the long form, since a short
  // one would be read as a count of octets.
  return 2 + (static_cast<unsigned char>(der[1]) & 0x7fu);
}

TEST(DecodeCertificate, AcceptsTheTextFormWithWhiteSpaceAround) {
  const std::string der = testing::self_signed_der(subject_key());
  const std::string text = base64_encode(der);
  for (const std::string& variant :
       {text, text + "\n", "  " + text + "  ", "\u3000" + text + "\r\n\u2028"}) {
    auto certificate = decode_certificate(variant);
    ASSERT_TRUE(certificate) << certificate.error().message;
    EXPECT_EQ(certificate->der(), der);
    // The text kept is the bare Base64, so each variant gives the same string; the ideographic
    // space U+3000 and the line separator U+2028 are trimmed like ASCII white space.
    EXPECT_EQ(certificate->text(), text);
    EXPECT_NE(certificate->x509(), nullptr);
  }
}

TEST(DecodeCertificate, RefusesWhatIsNotOneStrictDerCertificateInStrictBase64) {
  const std::string der = testing::self_signed_der(subject_key());
  const std::string text = base64_encode(der);
  std::string broken_lines;
  for (std::size_t i = 0; i < text.size(); i += 64) broken_lines += text.substr(i, 64) + "\n";
  // Base64 has padding only if the size is not a multiple of 3. If it is one, an extra byte forces
  // padding, so that there is always a '=' for the loop below to strip.
  std::string unpadded = base64_encode(der.size() % 3 == 0 ? der + "x" : der);
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string indefinite = der;
  // Swaps a four-byte header, 30 82 and two length octets, for 30 80, the BER indefinite form; the
  // two zero octets added next are its end mark.
  indefinite.replace(0, 4, "\x30\x80");
  indefinite += std::string("\0\0", 2);

  // There are two layers of refusal. Text that is not strict Base64 gets one fixed message without
  // a position, while text that decodes reaches the DER checks, whose messages name an offset.
  // Empty text is valid Base64 for zero bytes, so it fails in the second layer.
  const struct {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"PEM", "-----BEGIN CERTIFICATE-----\n" + broken_lines + "-----END CERTIFICATE-----\n",
       "bad certificate encoding"},
      {"Base64 in lines", broken_lines, "bad certificate encoding"},
      {"missing padding", unpadded, "bad certificate encoding"},
      {"space inside", text.substr(0, 8) + " " + text.substr(8), "bad certificate encoding"},
      {"URL-safe alphabet", "-_" + text.substr(2), "bad certificate encoding"},
      {"trailing byte", base64_encode(der + '\0'),
       "Bad certificate: trailing data at offset " + std::to_string(der.size())},
      {"non-minimal outer length", base64_encode(with_padded_length(der, 0)),
       "Bad certificate: non-minimal length at offset 0"},
      {"non-minimal inner length", base64_encode(with_padded_length(der, tbs_offset(der))),
       "Bad certificate: non-minimal length at offset " + std::to_string(tbs_offset(der))},
      {"indefinite length", base64_encode(indefinite),
       "Bad certificate: indefinite length at offset 0"},
      {"nothing", "", "Bad certificate: missing element at offset 0"},
      {"not a certificate", base64_encode(bytes("30 03 02 01 01")),
       "Bad certificate: unexpected tag 0x02 at offset 2, expected 0x30"},
  };
  for (const auto& c : cases) {
    auto certificate = decode_certificate(c.text);
    ASSERT_FALSE(certificate) << c.name;
    EXPECT_EQ(certificate.error().message, c.error) << c.name;
  }
}

TEST(DecodeCertificate, ReadsValidityAsEpochSeconds) {
  // The rows cover both time types, as set_time writes years from 2050 on as GeneralizedTime. 1960
  // goes in as the two-digit year 60, which UTCTime reads as 1960 and not 2060.
  const struct {
    std::string not_before;
    std::string not_after;
    std::uint64_t before_seconds;
    std::uint64_t after_seconds;
  } cases[] = {
      {"20200101000000Z", "20491231235959Z", 1577836800, 2524607999},
      {"20000229123456Z", "20600101000000Z", 951827696, 2840140800},
      // Before the epoch there is nothing to count; such a time reads as 0.
      {"19600101000000Z", "19700101000000Z", 0, 0},
  };
  for (const auto& c : cases) {
    Certificate certificate =
        certificate_with(CertOptions{.not_before = c.not_before, .not_after = c.not_after});
    EXPECT_EQ(certificate.not_before(), c.before_seconds) << c.not_before;
    EXPECT_EQ(certificate.not_after(), c.after_seconds) << c.not_after;
  }
}

TEST(DecodeCertificate, SlicesTheSignedPartAndTheIssuerSignature) {
  Certificate issuer = certificate_for(testing::self_signed_der(issuer_key()));
  // The issuer name given here is the default subject of the certificate above, so the two names
  // compare equal below.
  Certificate certificate =
      certificate_with(CertOptions{.issuer = {{"2.5.4.3", V_ASN1_UTF8STRING, "Test Signer"}}});
  // This OID is ecdsa-with-SHA256, which follows from signing with a P-256 key and SHA-256 in the
  // fixture.
  EXPECT_EQ(certificate.signature_algorithm(), "1.2.840.10045.4.3.2");
  EXPECT_EQ(certificate.signature_unused_bits(), 0);
  EXPECT_TRUE(
      verify_with_certificate(issuer, certificate.tbs_der(), certificate.signature_value()));
  // This certificate holds subject_key, which did not make the signature, so checking it against
  // itself has to fail.
  EXPECT_FALSE(
      verify_with_certificate(certificate, certificate.tbs_der(), certificate.signature_value()));
  EXPECT_EQ(certificate.issuer(), issuer.subject());
  EXPECT_EQ(certificate.spki_der(), testing::public_key_der(subject_key()));
}

TEST(CertificateKeyId, NamesThePublicKeyWhateverElseDiffers) {
  testing::Pkey other = testing::ec_key();
  Certificate first = certificate_with(CertOptions{});
  Certificate reissued = certificate_with(CertOptions{
      .subject = {{"2.5.4.3", V_ASN1_UTF8STRING, "Renamed"}},
      .serial = 99,
      .not_before = "20240101000000Z",
      .not_after = "20340101000000Z",
  });
  Certificate other_key = certificate_with(CertOptions{}, other.get());

  // The ID is the SHA-256, in hex, of the DER public key structure, so a new name, serial or
  // validity leaves it alone and a new key changes it.
  const std::string key_id = sha256_hex(testing::public_key_der(subject_key()));
  EXPECT_EQ(certificate_key_id(first), key_id);
  EXPECT_EQ(certificate_key_id(reissued), key_id);
  EXPECT_NE(certificate_key_id(other_key), key_id);
  EXPECT_FALSE(first == reissued);

  std::string expected_fingerprint;
  // The fingerprint is the first 32 hex digits of the ID in groups of four: eight groups and seven
  // colons make the 39 characters checked below.
  for (std::size_t i = 0; i < 32; i += 4) {
    expected_fingerprint += (i ? ":" : "") + key_id.substr(i, 4);
  }
  EXPECT_EQ(certificate_fingerprint(first), expected_fingerprint);
  EXPECT_EQ(certificate_fingerprint(reissued), expected_fingerprint);
  EXPECT_EQ(expected_fingerprint.size(), 39u);
}

TEST(NameAttribute, ReadsTheFirstAttributeOfTheTypeAsUtf8) {
  // The first attribute with the wanted OID decides. If its bytes are not UTF-8 the answer is
  // nullopt, and a valid one after it is not tried. The BMPString row gives back its four bytes 00
  // 41 00 42 unconverted, since they happen to be valid UTF-8 too.
  const struct {
    std::string name;
    std::vector<Attr> subject;
    std::string oid;
    std::optional<std::string> value;
  } cases[] = {
      {"first of two CNs",
       {{"2.5.4.3", V_ASN1_UTF8STRING, "One"}, {"2.5.4.3", V_ASN1_UTF8STRING, "Two"}},
       "2.5.4.3",
       "One"},
      {"BMPString bytes taken as they are",
       {{"2.5.4.3", V_ASN1_BMPSTRING, std::string("\0A\0B", 4)}},
       "2.5.4.3",
       std::string("\0A\0B", 4)},
      {"Latin-1 bytes are not UTF-8",
       {{"2.5.4.3", V_ASN1_T61STRING, "\xff\xfe"}},
       "2.5.4.3",
       std::nullopt},
      {"invalid first stops the search",
       {{"2.5.4.3", V_ASN1_T61STRING, "\xc3"}, {"2.5.4.3", V_ASN1_UTF8STRING, "Ok"}},
       "2.5.4.3",
       std::nullopt},
      {"other types skipped",
       {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "DE"},
        {"2.5.4.10", V_ASN1_UTF8STRING, "Org", true},
        {"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "a@example.org"}},
       "1.2.840.113549.1.9.1",
       "a@example.org"},
      {"absent", {{"2.5.4.10", V_ASN1_UTF8STRING, "Org"}}, "2.5.4.3", std::nullopt},
  };
  for (const auto& c : cases) {
    Certificate certificate = certificate_with(CertOptions{.subject = c.subject});
    EXPECT_EQ(name_attribute(certificate.subject(), c.oid), c.value) << c.name;
  }
}

// RDNs are written from last to first with commas between them, so C followed by O in the
// certificate reads O=...,C=... in the text. Attributes that share an RDN are joined by a plus
// sign.
TEST(NameString, WritesRfc4514StyleText) {
  const struct {
    std::vector<Attr> subject;
    // A backslash goes before a leading #, before a space at either end and before special
    // characters; control characters become a backslash and two hex digits. A # or space in the
    // middle stays as it is. A value that cannot be shown as text is written as its OID and the
    // hex of the whole element: 1e0400410042 is tag 1e, length 4 and four bytes. PrintableString
    // "a@b" falls in this group because @ is not in that type's alphabet.
    std::string text;
  } cases[] = {
      {{{"2.5.4.6", V_ASN1_PRINTABLESTRING, "DE"}, {"2.5.4.10", V_ASN1_UTF8STRING, "Example Org"}},
       "O=Example Org,C=DE"},
      {{{"2.5.4.10", V_ASN1_UTF8STRING, " Example Org"}}, "O=\\ Example Org"},
      {{{"2.5.4.3", V_ASN1_UTF8STRING, "#a,b+c;d<e>f\"g\\h "}},
       "CN=\\#a\\,b\\+c\\;d\\<e\\>f\\\"g\\\\h\\ "},
      {{{"2.5.4.3", V_ASN1_UTF8STRING, "a#b =\x01\x1f\x7f"}}, "CN=a#b =\\01\\1f\\7f"},
      {{{"2.5.4.3", V_ASN1_UTF8STRING, "J\xc3\xb6rg \xe2\x80\xa8"}}, "CN=J\xc3\xb6rg \xe2\x80\xa8"},
      {{{"2.5.4.3", V_ASN1_UTF8STRING, " "}}, "CN=\\ "},
      {{{"2.5.4.3", V_ASN1_BMPSTRING, std::string("\0A\0B", 4)}}, "2.5.4.3=#1e0400410042"},
      {{{"2.5.4.3", V_ASN1_PRINTABLESTRING, "a@b"}}, "2.5.4.3=#1303614062"},
      {{{"2.5.4.3", V_ASN1_PRINTABLESTRING, "A-z 0'()+,./:=?"}}, "CN=A-z 0'()\\+\\,./:=?"},
      {{{"2.5.4.7", V_ASN1_T61STRING, "Berlin"}, {"2.5.4.8", V_ASN1_T61STRING, "B\xe9"}},
       "2.5.4.8=#140242e9,L=Berlin"},
      {{{"0.9.2342.19200300.100.1.25", V_ASN1_IA5STRING, "example"},
        {"0.9.2342.19200300.100.1.1", V_ASN1_UTF8STRING, "jd"},
        {"2.5.4.9", V_ASN1_UTF8STRING, "Main St"},
        {"2.5.4.11", V_ASN1_UTF8STRING, "Unit"}},
       "OU=Unit,STREET=Main St,UID=jd,DC=example"},
      // Types without a registered short name are written by OID, whatever their string type.
      {{{"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "a@b"},
        {"2.5.4.5", V_ASN1_PRINTABLESTRING, "12"}},
       "2.5.4.5=#13023132,1.2.840.113549.1.9.1=#1603614062"},
      // Attributes of one RDN in their stored (DER set) order.
      {{{"2.5.4.6", V_ASN1_PRINTABLESTRING, "DE"},
        {"2.5.4.3", V_ASN1_UTF8STRING, "a"},
        {"2.5.4.10", V_ASN1_UTF8STRING, "b", true}},
       "CN=a+O=b,C=DE"},
  };
  for (const auto& c : cases) {
    Certificate certificate = certificate_with(CertOptions{.subject = c.subject});
    EXPECT_EQ(name_string(certificate.subject()), c.text) << c.text;
  }
}

// A UTF8String that is not UTF-8 is a name that reads as none; the certificate itself stands.
TEST(DecodeCertificate, ANameWhoseUtf8StringIsNotUtf8ReadsAsNone) {
  // OpenSSL will not encode such a name, so a placeholder is overwritten in the DER.
  std::string der = testing::self_signed_der(
      subject_key(), CertOptions{.subject = {{"2.5.4.3", V_ASN1_UTF8STRING, "QQQQ"}}});
  // The name is there twice, as subject and as issuer, so the loop goes on until no placeholder is
  // left. The new value also has four bytes, which keeps every DER length right. The signature no
  // longer fits, but decoding does not depend on it.
  for (std::size_t at = der.find("QQQQ"); at != std::string::npos; at = der.find("QQQQ")) {
    der.replace(at, 4, "a\xff\xfe\xc3");
  }
  auto decoded = decode_certificate(base64_encode(der));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(name_attribute(decoded->subject(), "2.5.4.3"), std::nullopt);
  // Tag 0c, length 04 and the four raw bytes: the hex form still works where reading the value as
  // text does not.
  EXPECT_EQ(name_string(decoded->subject()), "2.5.4.3=#0c0461fffec3");
}

// Sets a validity time to raw text, bypassing OpenSSL's own checks.
std::function<void(X509*)> raw_not_before(std::string text) {
  // The hook runs later, inside make_certificate_der, so it holds its own copy of the text.
  // ASN1_STRING_set changes the bytes and leaves the type alone; with the default start in 2020
  // the field therefore stays a UTCTime.
  return [text](X509* x) {
    ASN1_TIME* time = X509_getm_notBefore(x);
    ASN1_STRING_set(time, text.data(), static_cast<int>(text.size()));
  };
}

// `from` has to occur exactly once, or the patch could land in another field. The callers pass a
// replacement of the same size, which keeps the enclosing lengths right. EXPECT_NE does not stop
// the function, hence the second test of `at`.
std::string replaced(std::string der, std::string_view from, std::string_view to) {
  std::size_t at = der.find(from);
  EXPECT_NE(at, std::string::npos) << hex_encode(from);
  EXPECT_EQ(der.find(from, at + 1), std::string::npos) << hex_encode(from);
  if (at != std::string::npos) der.replace(at, from.size(), to);
  return der;
}

// Each case is a certificate that BER reads but DER does not allow, so a signature over it
// could be carried over to a re-encoding: every one is refused.
TEST(DecodeCertificate, RefusesEveryEncodingThatIsNotDer) {
  const std::string plain = testing::self_signed_der(subject_key());
  // The unpatched certificates are decoded first here and below, so that a refusal in the table
  // comes from the patch and not from the starting point.
  ASSERT_TRUE(decode_certificate(base64_encode(plain)));

  // The signature's BIT STRING with one padding bit, set.
  std::string padded_bits = plain;
  {
    der::Reader top(plain);
    auto whole = top.read().value();
    // The certificate has three parts: the signed body, the signature algorithm and the signature.
    // Two are read and dropped to reach the third.
    der::Reader parts = der::Reader::inside(whole);
    (void)parts.read();
    (void)parts.read();
    auto bits = parts.read().value();
    // The header size is the whole encoding less its contents, so this is the index of the first
    // content octet, which holds the count of unused bits.
    std::size_t at = bits.offset + (bits.encoding.size() - bits.contents.size());
    padded_bits[at] = '\x01';
    // The signature ends the certificate, so its last octet is also the last of the DER. One bit
    // is now declared unused, and setting that lowest bit breaks the rule that unused bits are
    // zero.
    padded_bits.back() = static_cast<char>(padded_bits.back() | 1);
  }

  // The 1 after the structure marks the extension as critical, which gives the patches below a
  // BOOLEAN 01 01 ff to find.
  auto critical = [](X509* x) {
    BASIC_CONSTRAINTS_st* constraints = BASIC_CONSTRAINTS_new();
    constraints->ca = 1;
    X509_add1_ext_i2d(x, NID_basic_constraints, constraints, 1, 0);
    BASIC_CONSTRAINTS_free(constraints);
  };
  const std::string with_critical = testing::make_certificate_der({}, subject_key(), issuer_key(), critical);
  ASSERT_TRUE(decode_certificate(base64_encode(with_critical)));
  using namespace std::string_view_literals;

  // A and B share one RDN, a SET OF whose members DER sorts by their encoding. The unsorted case
  // renames A to C and then B to A, which leaves C before A. The issuer gets a name of its own;
  // otherwise it would repeat the subject and `replaced` would find each value twice.
  const std::string two_in_one_rdn = testing::make_certificate_der(
      CertOptions{.subject = {{"2.5.4.3", V_ASN1_UTF8STRING, "A"}, {"2.5.4.3", V_ASN1_UTF8STRING, "B", true}},
               .issuer = {{"2.5.4.3", V_ASN1_UTF8STRING, "Issuer"}}},
      subject_key(), issuer_key());
  ASSERT_TRUE(decode_certificate(base64_encode(two_in_one_rdn)));

  // DER leaves out a field that equals its default. The critical flag defaults to FALSE, so 01 01
  // 00 must not appear, and the version defaults to 0, so a0 03 02 01 00 must not either; a0 03 02
  // 01 02 is version 3.
  const struct {
    std::string name;
    std::string der;
    std::string error;
  } cases[] = {
      {"nonzero padding bits", padded_bits, "nonzero BIT STRING padding bits"},
      {"BOOLEAN as 0x01", replaced(with_critical, "\x01\x01\xff"sv, "\x01\x01\x01"sv),
       "BOOLEAN not 0x00 or 0xff"},
      {"explicit default critical flag", replaced(with_critical, "\x01\x01\xff"sv, "\x01\x01\x00"sv),
       "explicitly encoded default critical flag"},
      {"explicit default version", replaced(plain, "\xa0\x03\x02\x01\x02"sv, "\xa0\x03\x02\x01\x00"sv),
       "explicitly encoded default version"},
      {"UTCTime without seconds",
       testing::make_certificate_der({}, subject_key(), issuer_key(), raw_not_before("2001010000Z")),
       "UTCTime not in the form YYMMDDHHMMSSZ"},
      {"UTCTime with +0000",
       testing::make_certificate_der({}, subject_key(), issuer_key(), raw_not_before("200101000000+0000")),
       "UTCTime not in the form YYMMDDHHMMSSZ"},
      {"unsorted SET OF",
       replaced(replaced(two_in_one_rdn, "\x0c\x01" "A"sv, "\x0c\x01" "C"sv), "\x0c\x01" "B"sv, "\x0c\x01" "A"sv),
       "SET members out of order"},
  };
  for (const auto& c : cases) {
    auto certificate = decode_certificate(base64_encode(c.der));
    ASSERT_FALSE(certificate) << c.name;
    // Only the start is compared, so whatever follows the name of the broken rule is not fixed by
    // this test.
    EXPECT_TRUE(certificate.error().message.starts_with("Bad certificate: " + c.error))
        << c.name << ": " << certificate.error().message;
  }
}

TEST(DistinguishedName, EqualOnlyWithSameTypesAndBytes) {
  auto subject = [](std::vector<Attr> attrs) {
    return certificate_with(CertOptions{.subject = std::move(attrs)}).subject();
  };
  // Each unequal name below differs from this one in a single respect: the string type of the
  // country, the case of a letter, the grouping into RDNs, or their order.
  DistinguishedName base =
      subject({{"2.5.4.6", V_ASN1_PRINTABLESTRING, "DE"}, {"2.5.4.3", V_ASN1_UTF8STRING, "Name"}});
  EXPECT_EQ(base, subject({{"2.5.4.6", V_ASN1_PRINTABLESTRING, "DE"},
                           {"2.5.4.3", V_ASN1_UTF8STRING, "Name"}}));
  EXPECT_NE(base, subject({{"2.5.4.6", V_ASN1_UTF8STRING, "DE"},
                           {"2.5.4.3", V_ASN1_UTF8STRING, "Name"}}));
  EXPECT_NE(base, subject({{"2.5.4.6", V_ASN1_PRINTABLESTRING, "DE"},
                           {"2.5.4.3", V_ASN1_UTF8STRING, "name"}}));
  EXPECT_NE(base, subject({{"2.5.4.6", V_ASN1_PRINTABLESTRING, "DE"},
                           {"2.5.4.3", V_ASN1_UTF8STRING, "Name", true}}));
  EXPECT_NE(base, subject({{"2.5.4.3", V_ASN1_UTF8STRING, "Name"},
                           {"2.5.4.6", V_ASN1_PRINTABLESTRING, "DE"}}));
}

TEST(KeyUsageFlags, ReadsTheFirstExtensionByItsOwnRules) {
  using Set = std::optional<std::uint16_t>;
  // Bits are counted from the top of the first octet, and bit n becomes 1 << n in the mask. In 03
  // 02 02 84 the contents are a count of two unused bits and 0x84, which sets bits 0 and 5: 0x001
  // + 0x020 = 0x021. The first bit of a second octet is bit 8, hence 0x100.
  const struct {
    std::string name;
    std::vector<Ext> extensions;
    // nullopt stands for no restriction, from a missing or an unreadable extension. A mask of 0 is
    // a different answer: the extension is there and permits nothing.
    Set mask;
  } cases[] = {
      {"no extension", {}, std::nullopt},
      {"keyEncipherment only", {{kKeyUsage, bytes("03 02 05 20")}}, 0x004},
      {"digitalSignature", {{kKeyUsage, bytes("03 02 07 80")}}, 0x001},
      {"digitalSignature and keyCertSign", {{kKeyUsage, bytes("03 02 02 84")}}, 0x021},
      {"decipherOnly in the second octet", {{kKeyUsage, bytes("03 03 07 00 80")}}, 0x100},
      {"16 named bits, bits past 8 dropped", {{kKeyUsage, bytes("03 03 00 ff ff")}}, 0x1ff},
      {"unused bits are not read", {{kKeyUsage, bytes("03 02 07 ff")}}, 0x001},
      {"no named bits is a restriction", {{kKeyUsage, bytes("03 01 00")}}, 0x000},
      {"17 named bits", {{kKeyUsage, bytes("03 04 07 ff ff 80")}}, std::nullopt},
      {"unused count 8", {{kKeyUsage, bytes("03 02 08 00")}}, std::nullopt},
      {"unused bits without octets", {{kKeyUsage, bytes("03 01 01")}}, std::nullopt},
      {"empty bit string", {{kKeyUsage, bytes("03 00")}}, std::nullopt},
      {"data after the bit string", {{kKeyUsage, bytes("03 02 07 80 00")}}, std::nullopt},
      {"not a bit string", {{kKeyUsage, bytes("04 02 07 80")}}, std::nullopt},
      {"non-minimal length", {{kKeyUsage, bytes("03 81 02 07 80")}}, std::nullopt},
      {"first extension wins",
       {{kKeyUsage, bytes("03 02 05 20")}, {kKeyUsage, bytes("03 02 07 80")}},
       0x004},
      {"first unreadable means no restriction",
       {{kKeyUsage, bytes("03 02 08 00")}, {kKeyUsage, bytes("03 02 07 80")}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto usage = key_usage_flags(certificate_with(CertOptions{.extensions = c.extensions}));
    Set mask = usage ? Set(usage->mask) : std::nullopt;
    EXPECT_EQ(mask, c.mask) << c.name;
  }
  // 0x42 is 0100 0010, so bits 1 and 6 are set, and the one unused bit at the end is not read.
  auto usage = key_usage_flags(
      certificate_with(CertOptions{.extensions = {{kKeyUsage, bytes("03 02 01 42")}}}));
  ASSERT_TRUE(usage);
  EXPECT_TRUE(usage->has(KeyUsageBit::NonRepudiation));
  EXPECT_TRUE(usage->has(KeyUsageBit::CrlSign));
  EXPECT_FALSE(usage->has(KeyUsageBit::DigitalSignature));
}

TEST(CertificateCanIssue, NeedsCaTrueAndKeyCertSignUnlessUnrestricted) {
  // A SEQUENCE holding one BOOLEAN, where DER writes TRUE as ff; the row with 01 in its place is
  // turned down.
  const std::string ca_true = bytes("30 03 01 01 ff");
  // The two extensions fail in opposite directions. Basic constraints that are missing or
  // malformed deny the right to issue, while key usage that cannot be read counts as no
  // restriction. In the readable rows 04 sets bit 5, keyCertSign, and 80 sets bit 0,
  // digitalSignature, which is not enough.
  const struct {
    std::string name;
    std::vector<Ext> extensions;
    bool can_issue;
  } cases[] = {
      {"no basic constraints", {}, false},
      {"cA TRUE, no key usage", {{kBasicConstraints, ca_true}}, true},
      {"cA TRUE, keyCertSign",
       {{kBasicConstraints, ca_true}, {kKeyUsage, bytes("03 02 02 04")}},
       true},
      {"cA TRUE, digitalSignature only",
       {{kBasicConstraints, ca_true}, {kKeyUsage, bytes("03 02 07 80")}},
       false},
      {"cA TRUE, unreadable key usage",
       {{kBasicConstraints, ca_true}, {kKeyUsage, bytes("03 04 07 ff ff 80")}},
       true},
      {"cA TRUE with pathLen", {{kBasicConstraints, bytes("30 06 01 01 ff 02 01 00")}}, true},
      {"cA encoded as 0x01", {{kBasicConstraints, bytes("30 03 01 01 01")}}, false},
      {"cA FALSE", {{kBasicConstraints, bytes("30 03 01 01 00")}}, false},
      {"empty sequence", {{kBasicConstraints, bytes("30 00")}}, false},
      {"pathLen only", {{kBasicConstraints, bytes("30 03 02 01 00")}}, false},
      {"pathLen before cA", {{kBasicConstraints, bytes("30 06 02 01 00 01 01 ff")}}, false},
      {"data after pathLen", {{kBasicConstraints, bytes("30 08 01 01 ff 02 01 00 05 00")}}, false},
      {"non-minimal pathLen", {{kBasicConstraints, bytes("30 07 01 01 ff 02 02 00 01")}}, false},
      {"two-octet boolean", {{kBasicConstraints, bytes("30 04 01 02 ff ff")}}, false},
      {"data after the sequence", {{kBasicConstraints, bytes("30 03 01 01 ff 00")}}, false},
      {"first extension wins",
       {{kBasicConstraints, bytes("30 00")}, {kBasicConstraints, ca_true}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(certificate_can_issue(certificate_with(CertOptions{.extensions = c.extensions})),
              c.can_issue)
        << c.name;
  }
}

// The fixed 64-byte r || s form of a DER ECDSA signature.
std::string raw_ecdsa(const std::string& der) {
  // d2i_ECDSA_SIG moves the pointer it is given past what it read, so it gets a variable of its
  // own.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  std::string out(64, '\0');
  // Each number is padded on the left to 32 bytes, so s starts at byte 32 even when r is short.
  // Both still belong to `sig` and are not freed separately.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(sig);
  return out;
}

// Replaces the subjectPublicKeyInfo's parameters and lets `edit` change the key bits.
std::function<void(X509*)> rewrite_key(int parameter_type, int parameter_nid,
                                       std::function<void(std::string&)> edit) {
  // Captures by value because the hook runs later, in make_certificate_der. That is before
  // signing, so the certificate's own signature covers the altered key.
  return [=](X509* x) {
    X509_PUBKEY* key = X509_get_X509_PUBKEY(x);
    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* bits = nullptr;
    int length = 0;
    // The bits still belong to the key, and setting new ones frees them, so they are copied into a
    // string first.
    X509_PUBKEY_get0_param(&algorithm, &bits, &length, nullptr, key);
    std::string edited(reinterpret_cast<const char*>(bits), static_cast<std::size_t>(length));
    edit(edited);
    // On success X509_PUBKEY_set0_param takes over this buffer and frees it later, so it must come
    // from OpenSSL's allocator and not from the string.
    auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(edited.data(), edited.size()));
    // V_ASN1_OBJECT puts in a curve by its OID. With V_ASN1_UNDEF the pointer is null and the
    // parameters are left out altogether.
    void* parameter = parameter_type == V_ASN1_OBJECT ? OBJ_nid2obj(parameter_nid) : nullptr;
    // The algorithm object belongs to the key too. The trip through its NID gives the library's
    // built-in object, so dropping the old one cannot free the one being set.
    testing::check(X509_PUBKEY_set0_param(key, OBJ_nid2obj(OBJ_obj2nid(algorithm)), parameter_type,
                                          parameter, copy, static_cast<int>(edited.size())) == 1,
                   "rewrite key");
  };
}

TEST(VerifyWithCertificate, AcceptsOnlyRsaUpTo4096AndP256WithSha256) {
  const std::string message = "torvane-commands-sig-v3 payload";
  testing::Pkey rsa2048 = testing::rsa_key(2048);
  // The two largest keys are read from PEM text, which spares each run the slow search for their
  // primes.
  testing::Pkey rsa4096 = testing::key_from_pem(testing::kRsa4096KeyPem);
  testing::Pkey rsa8192 = testing::key_from_pem(testing::kRsa8192KeyPem);
  testing::Pkey p256 = testing::ec_key("P-256");
  testing::Pkey p384 = testing::ec_key("P-384");
  testing::Pkey ed25519 = testing::ed25519_key();
  testing::Pkey pss = testing::rsa_pss_key(2048);

  // ECDSA normally uses a new random number for each signature. Keeping one lets the rows for the
  // raw form, the trailing byte and the changed keys all start from the very signature that the
  // plain P-256 row accepts.
  const std::string p256_signature = testing::sign(p256.get(), message);
  const struct {
    std::string name;
    EVP_PKEY* key;
    std::string signature;
    bool valid;
    // Rows that give no hook leave the key as it was made. Where a hook is given, the signature
    // does match the real key, so the expected refusal comes from how the key is written. The
    // hybrid row swaps the point's first byte for 06 or 07, depending on whether the last byte of
    // y is even or odd; the coordinates stay the same.
    std::function<void(X509*)> tweak = nullptr;
  } cases[] = {
      {"RSA-2048, SHA-256", rsa2048.get(), testing::sign(rsa2048.get(), message), true},
      {"RSA-4096, SHA-256", rsa4096.get(), testing::sign(rsa4096.get(), message), true},
      {"RSA-8192, SHA-256", rsa8192.get(), testing::sign(rsa8192.get(), message), false},
      {"RSA-2048, SHA-1", rsa2048.get(), testing::sign(rsa2048.get(), message, EVP_sha1()), false},
      {"RSA-2048, PSS padding", rsa2048.get(),
       testing::sign(rsa2048.get(), message, EVP_sha256(), testing::Padding::Pss), false},
      {"RSA-PSS key", pss.get(), testing::sign(pss.get(), message), false},
      {"RSA-2048, other message", rsa2048.get(), testing::sign(rsa2048.get(), "other"), false},
      {"RSA-2048, short signature", rsa2048.get(), testing::sign(rsa2048.get(), message).substr(1),
       false},
      {"RSA parameters absent", rsa2048.get(), testing::sign(rsa2048.get(), message), false,
       rewrite_key(V_ASN1_UNDEF, 0, [](std::string&) {})},
      {"P-256, SHA-256", p256.get(), p256_signature, true},
      {"P-256, SHA-384", p256.get(), testing::sign(p256.get(), message, EVP_sha384()), false},
      {"P-256, 64-byte r||s", p256.get(), raw_ecdsa(p256_signature), false},
      {"P-256, trailing byte", p256.get(), p256_signature + '\0', false},
      {"P-256, hybrid point", p256.get(), p256_signature, false,
       rewrite_key(
           V_ASN1_OBJECT, NID_X9_62_prime256v1,
           [](std::string& point) { point[0] = static_cast<char>(0x06 | (point.back() & 1)); })},
      {"P-256 key labelled P-384", p256.get(), p256_signature, false,
       rewrite_key(V_ASN1_OBJECT, NID_secp384r1, [](std::string&) {})},
      {"P-384", p384.get(), testing::sign(p384.get(), message), false},
      {"Ed25519", ed25519.get(), testing::sign(ed25519.get(), message, nullptr), false},
      {"empty signature", p256.get(), "", false},
  };
  for (const auto& c : cases) {
    CertOptions options;
    // issuer_key signs this certificate whatever kind of key it carries. The signature under test
    // is a separate one, made over `message`.
    std::string der = testing::make_certificate_der(options, c.key, issuer_key(), c.tweak);
    auto certificate = decode_certificate(base64_encode(der));
    // Keys of the refused kinds must still decode; turning them down is left to
    // verify_with_certificate.
    ASSERT_TRUE(certificate) << c.name << ": " << certificate.error().message;
    EXPECT_EQ(verify_with_certificate(*certificate, message, c.signature), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace torvane
