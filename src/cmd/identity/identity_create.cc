/*
 * Builds a self-signed P-256 signing certificate and its PKCS#8 private key by writing the DER
 * directly. Small helpers encode single structures, and the main function nests them from the
 * inside out: subject, key and extensions go into the body to be signed, and the signature then
 * wraps that body. The result is decoded again and passes the same key-to-certificate check as an
 * import. Private key encodings sit in holders that wipe them on destruction, so early returns
 * need no cleanup code.
 */
#include "cmd/identity/identity_create.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/x509/der.h"
#include "lib/x509/oids.h"
#include "platform/random/random.h"
#include "util/civil_date.h"
#include "util/hash.h"
#include "util/secret_wipe.h"
#include "util/unicode.h"
#include "util/wall_clock.h"

namespace torvane {

namespace {

// Wipes on every way out, also when a failure unwinds the call.
struct WipedString {
  std::string bytes;
  ~WipedString() { wipe_secret(bytes); }
};
// Starts as zero, which is not a valid scalar, so it must be filled before use.
struct WipedScalar {
  P256Scalar d{};
  ~WipedScalar() { wipe_secret(d.data(), d.size()); }
};


// Buffers are sized up front (der::encode too): a buffer that grows leaves its old memory
// behind unwiped, and these also carry the private key.
std::string sequence(std::initializer_list<std::string_view> parts) {
  // The parts are views, often of temporaries in the caller's expression; those live until the
  // full expression ends, so they must be consumed here and not kept.
  WipedString contents;
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  contents.bytes.reserve(size);
  for (auto part : parts) contents.bytes.append(part);
  return der::encode(der::kSequence, contents.bytes);
}

// A non-negative INTEGER from big-endian bytes, in minimal form.
std::string unsigned_integer(std::string_view bytes) {
  // Stops at the last byte so that zero keeps one digit: 00 00 becomes 00.
  std::size_t start = 0;
  while (start + 1 < bytes.size() && bytes[start] == '\0') ++start;
  std::string contents(bytes.substr(start));
  if (contents.empty()) contents.push_back('\0');
  // A set top bit would make the INTEGER negative, so a zero goes in front: 00 8F is stripped to
  // 8F and then becomes 00 8F again, while 00 7F stays 7F.
  if (static_cast<unsigned char>(contents[0]) & 0x80) contents.insert(contents.begin(), '\0');
  return der::encode(der::kInteger, contents);
}

std::string bit_string(std::string_view bytes) {
  // The first content byte counts the unused bits at the end; it is 0 because the input is whole
  // bytes.
  std::string contents(1, '\0');
  contents.append(bytes);
  return der::encode(der::kBitString, contents);
}

std::string rdn(std::string_view oid, std::uint8_t string_tag, std::string_view value) {
  return der::encode(der::kSet, sequence({oid, der::encode(string_tag, value)}));
}

std::string extension(std::string_view oid, bool critical, std::string_view value) {
  std::string contents(oid);
  // DER leaves out a field that equals its default, so a non-critical extension has no BOOLEAN at
  // all instead of a FALSE one.
  if (critical) contents += std::string_view("\x01\x01\xff", 3);
  contents += der::encode(der::kOctetString, value);
  return der::encode(der::kSequence, contents);
}

Result<std::string> validate_email(std::string_view email) {
  constexpr std::string_view message = "Enter a valid email address (or leave it empty).";
  // An empty address is valid and comes back empty, which tells the caller to omit the attribute.
  if (email.empty()) return std::string();
  if (email.size() > 128 || email.find('@') == std::string_view::npos) return fail(std::string(message));
  // The address is encoded as an IA5String, which holds only ASCII, so bytes from 0x80 up are
  // refused along with whitespace.
  for (char c : email) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' ||
        byte == '\r' || byte == ' ') {
      return fail(std::string(message));
    }
  }
  return std::string(email);
}

// Draws again instead of reducing mod n, so that every valid scalar stays equally likely.
P256Scalar random_scalar() {
  P256Scalar d;
  do {
    random_bytes(std::span<std::uint8_t>(d));
  } while (!p256_scalar_valid(d));
  return d;
}

}  // namespace

Result<std::string> generalized_time(std::int64_t seconds) {
  // Together with the year limit this keeps the year at four digits, as the format needs. Zero
  // seconds gives 19700101000000Z.
  if (seconds < 0) return fail("the clock reads before 1970");
  const CivilTime at = civil_time_of(seconds);
  if (at.year > 9999) return fail("the time is past the year 9999");
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", at.year, at.month, at.day, at.hour, at.minute,
                     at.second);
}

Result<SigningIdentity> identity_create_body(std::string_view name, std::string_view organisation,
                                             std::string_view email) {
  return identity_create_body_at(name, organisation, email, wall_seconds());
}

Result<SigningIdentity> identity_create_body_at(std::string_view name_in,
                                                std::string_view organisation_in,
                                                std::string_view email_in, std::int64_t now) {
  WipedScalar key;
  key.d = random_scalar();

  // Trimming precedes the checks, so a name of spaces alone counts as empty and surrounding spaces
  // do not use up the limit.
  const std::string_view name = trim(name_in);
  const std::string_view organisation = trim(organisation_in);
  const std::string_view email_trimmed = trim(email_in);
  if (name.empty()) return fail("Enter the name to sign as.");
  if (scalar_count(name) > 64 || scalar_count(organisation) > 64) {
    return fail("Name and organisation can be at most 64 characters.");
  }
  auto email = TV_TRY(validate_email(email_trimmed));

  std::string subject_rdns = rdn(oid::kCommonName.der, der::kUtf8String, name);
  // An empty attribute is left out rather than encoded, so readers of the certificate see it as
  // absent.
  if (!organisation.empty()) subject_rdns += rdn(oid::kOrganizationName.der, der::kUtf8String, organisation);
  if (!email.empty()) subject_rdns += rdn(oid::kEmailAddress.der, der::kIa5String, email);
  const std::string subject = der::encode(der::kSequence, subject_rdns);

  std::string serial = random_bytes(16);
  // Clearing the top bit keeps the serial positive without a padding byte, so it never exceeds 16
  // bytes: F3 as first byte becomes 73.
  serial[0] = static_cast<char>(static_cast<unsigned char>(serial[0]) & 0x7f);

  // This must succeed before the end date is computed: it bounds now to the years 1970 to 9999, so
  // adding the lifetime cannot overflow.
  auto not_before = TV_TRY(generalized_time(now));
  // Within the last year the time form can hold, a certificate ends at its last second, as
  // RFC 5280 gives for one without a well-defined end.
  constexpr std::int64_t kLastSecond = 253402300799;  // 9999-12-31T23:59:59Z
  // Without the minimum, a start in the last ten years of the range would give an end that
  // generalized_time refuses.
  auto not_after = TV_TRY(generalized_time(std::min(now + static_cast<std::int64_t>(kCreatedCertificateLifetime), kLastSecond)));

  auto point = TV_TRY(p256_public_point(key.d));
  const std::string key_algorithm = sequence({oid::kEcPublicKey.der, oid::kPrime256v1.der});
  const std::string spki = sequence({key_algorithm, bit_string(point)});

  // The hash covers the point bytes alone, without the BIT STRING's leading byte. Subject and
  // authority get the same identifier because the certificate is its own issuer.
  const Sha1Digest key_hash = sha1(point);
  const std::string key_identifier(reinterpret_cast<const char*>(key_hash.data()), key_hash.size());
  // The empty basic constraints sequence means not a CA, since that is the default. In the key
  // usage value, 06 says six bits are unused and C0 sets the first two, digitalSignature and
  // contentCommitment.
  const std::string extensions =
      der::encode(der::context_tag(3, true),
          sequence({extension(oid::kSubjectKeyIdentifier.der, false, der::encode(der::kOctetString, key_identifier)),
                    extension(oid::kAuthorityKeyIdentifier.der, false,
                              der::encode(der::kSequence, der::encode(der::context_tag(0, false), key_identifier))),
                    extension(oid::kBasicConstraints.der, true, sequence({})),
                    extension(oid::kKeyUsage.der, true, std::string_view("\x03\x02\x06\xc0", 4))}));

  const std::string signature_algorithm = sequence({oid::kEcdsaWithSha256.der});
  // Version 3 is written as 2 because numbering starts at 0. The subject appears twice, first as
  // issuer, and identity_info_value recognises a self-signed certificate by that byte equality.
  const std::string tbs = sequence({
      der::encode(der::context_tag(0, true), unsigned_integer(std::string_view("\x02", 1))),
      unsigned_integer(serial),
      signature_algorithm,
      subject,
      sequence({der::encode(der::kGeneralizedTime, not_before), der::encode(der::kGeneralizedTime, not_after)}),
      subject,
      spki,
      extensions,
  });
  auto signature = ecdsa_p256_sign_deterministic(key.d, tbs);
  if (!signature) return fail("Create certificate: " + signature.error().message);
  // The signature covers exactly the bytes of tbs, so the same string must be embedded here, and
  // the algorithm must repeat the one inside it.
  const std::string certificate_der = sequence({tbs, signature_algorithm, bit_string(*signature)});
  auto certificate = decode_certificate_der(certificate_der);
  if (!certificate) return fail("Create certificate: " + certificate.error().message);

  // An OCTET STRING keeps all 32 bytes of the scalar, where an INTEGER would drop leading zeros.
  WipedString d_octets;
  d_octets.bytes =
      der::encode(der::kOctetString, std::string_view(reinterpret_cast<const char*>(key.d.data()), key.d.size()));
  WipedString ec_private_key;
  ec_private_key.bytes = sequence({unsigned_integer(std::string_view("\x01", 1)), d_octets.bytes,
                                   der::encode(der::context_tag(1, true), bit_string(point))});
  WipedString private_key_octets;
  private_key_octets.bytes = der::encode(der::kOctetString, ec_private_key.bytes);
  WipedString pkcs8;
  // The explicit length 1 matters: built from the literal alone, the view would end at the NUL and
  // be empty.
  pkcs8.bytes = sequence({unsigned_integer(std::string_view("\x00", 1)), key_algorithm,
                          private_key_octets.bytes});

  std::vector<Certificate> chain{std::move(*certificate)};
  return check_key_matches_certificate(SecretBytes(pkcs8.bytes), std::move(chain));
}

}  // namespace torvane
