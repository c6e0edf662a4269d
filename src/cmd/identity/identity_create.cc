#include "cmd/identity/identity_create.h"

#include <openssl/crypto.h>

#include <chrono>

#include <fmt/format.h>

#include "cmd/trust/der.h"
#include "platform/random/random.h"
#include "util/civil_date.h"
#include "util/hash.h"
#include "util/unicode.h"
#include "util/secret_wipe.h"

namespace torvane {

namespace {

constexpr std::string_view kOidEcPublicKey = "\x06\x07\x2a\x86\x48\xce\x3d\x02\x01";
constexpr std::string_view kOidPrime256v1 = "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07";
constexpr std::string_view kOidEcdsaSha256 = "\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02";
constexpr std::string_view kOidCn = "\x06\x03\x55\x04\x03";
constexpr std::string_view kOidO = "\x06\x03\x55\x04\x0a";
constexpr std::string_view kOidEmail = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x01";
constexpr std::string_view kOidSki = "\x06\x03\x55\x1d\x0e";
constexpr std::string_view kOidAki = "\x06\x03\x55\x1d\x23";
constexpr std::string_view kOidBasicConstraints = "\x06\x03\x55\x1d\x13";
constexpr std::string_view kOidKeyUsage = "\x06\x03\x55\x1d\x0f";

// Wipes on every way out, also when a failure unwinds the call.
struct WipedString {
  std::string bytes;
  ~WipedString() { wipe_secret(bytes); }
};
struct WipedScalar {
  P256Scalar d{};
  ~WipedScalar() { OPENSSL_cleanse(d.data(), d.size()); }
};


// Buffers are sized up front: a buffer that grows leaves its old memory behind unwiped, and
// these also carry the private key.
std::string tlv(std::uint8_t tag, std::string_view contents) {
  std::string out;
  out.reserve(contents.size() + 10);
  out.push_back(static_cast<char>(tag));
  const std::size_t length = contents.size();
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
  } else {
    std::string digits;
    for (std::size_t rest = length; rest != 0; rest >>= 8) {
      digits.insert(digits.begin(), static_cast<char>(rest & 0xff));
    }
    out.push_back(static_cast<char>(0x80 | digits.size()));
    out += digits;
  }
  out.append(contents);
  return out;
}

std::string sequence(std::initializer_list<std::string_view> parts) {
  WipedString contents;
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  contents.bytes.reserve(size);
  for (auto part : parts) contents.bytes.append(part);
  return tlv(der::kSequence, contents.bytes);
}

// A non-negative INTEGER from big-endian bytes, in minimal form.
std::string unsigned_integer(std::string_view bytes) {
  std::size_t start = 0;
  while (start + 1 < bytes.size() && bytes[start] == '\0') ++start;
  std::string contents(bytes.substr(start));
  if (contents.empty()) contents.push_back('\0');
  if (static_cast<unsigned char>(contents[0]) & 0x80) contents.insert(contents.begin(), '\0');
  return tlv(der::kInteger, contents);
}

std::string bit_string(std::string_view bytes) {
  std::string contents(1, '\0');
  contents.append(bytes);
  return tlv(der::kBitString, contents);
}

std::string rdn(std::string_view oid, std::uint8_t string_tag, std::string_view value) {
  return tlv(der::kSet, sequence({oid, tlv(string_tag, value)}));
}

std::string extension(std::string_view oid, bool critical, std::string_view value) {
  std::string contents(oid);
  if (critical) contents += std::string_view("\x01\x01\xff", 3);
  contents += tlv(der::kOctetString, value);
  return tlv(der::kSequence, contents);
}

Result<std::string> validate_email(std::string_view email) {
  constexpr std::string_view message = "Enter a valid email address (or leave it empty).";
  if (email.empty()) return std::string();
  if (email.size() > 128 || email.find('@') == std::string_view::npos) return fail(std::string(message));
  for (char c : email) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' ||
        byte == '\r' || byte == ' ') {
      return fail(std::string(message));
    }
  }
  return std::string(email);
}

P256Scalar random_scalar() {
  P256Scalar d;
  do {
    random_bytes(std::span<std::uint8_t>(d));
  } while (!p256_scalar_valid(d));
  return d;
}

}  // namespace

Result<std::string> generalized_time(std::int64_t seconds) {
  if (seconds < 0) return fail("the clock reads before 1970");
  const CivilTime at = civil_time_of(seconds);
  if (at.year > 9999) return fail("the time is past the year 9999");
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", at.year, at.month, at.day, at.hour, at.minute,
                     at.second);
}

Result<SigningIdentity> identity_create_body(std::string_view name, std::string_view organisation,
                                             std::string_view email) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return identity_create_body_at(name, organisation, email, now);
}

Result<SigningIdentity> identity_create_body_at(std::string_view name_in,
                                                std::string_view organisation_in,
                                                std::string_view email_in, std::int64_t now) {
  WipedScalar key;
  key.d = random_scalar();

  const std::string_view name = trim(name_in);
  const std::string_view organisation = trim(organisation_in);
  const std::string_view email_trimmed = trim(email_in);
  if (name.empty()) return fail("Enter the name to sign as.");
  if (scalar_count(name) > 64 || scalar_count(organisation) > 64) {
    return fail("Name and organisation can be at most 64 characters.");
  }
  auto email = TV_TRY(validate_email(email_trimmed));

  std::string subject_rdns = rdn(kOidCn, der::kUtf8String, name);
  if (!organisation.empty()) subject_rdns += rdn(kOidO, der::kUtf8String, organisation);
  if (!email.empty()) subject_rdns += rdn(kOidEmail, der::kIa5String, email);
  const std::string subject = tlv(der::kSequence, subject_rdns);

  std::string serial = random_bytes(16);
  serial[0] = static_cast<char>(static_cast<unsigned char>(serial[0]) & 0x7f);

  auto not_before = TV_TRY(generalized_time(now));
  auto not_after = TV_TRY(generalized_time(now + static_cast<std::int64_t>(kCreatedCertificateLifetime)));

  auto point = TV_TRY(p256_public_point(key.d));
  const std::string key_algorithm = sequence({kOidEcPublicKey, kOidPrime256v1});
  const std::string spki = sequence({key_algorithm, bit_string(point)});

  const Sha1Digest key_hash = sha1(point);
  const std::string key_identifier(reinterpret_cast<const char*>(key_hash.data()), key_hash.size());
  const std::string extensions =
      tlv(der::context_tag(3, true),
          sequence({extension(kOidSki, false, tlv(der::kOctetString, key_identifier)),
                    extension(kOidAki, false,
                              tlv(der::kSequence, tlv(der::context_tag(0, false), key_identifier))),
                    extension(kOidBasicConstraints, true, sequence({})),
                    extension(kOidKeyUsage, true, std::string_view("\x03\x02\x06\xc0", 4))}));

  const std::string signature_algorithm = sequence({kOidEcdsaSha256});
  const std::string tbs = sequence({
      tlv(der::context_tag(0, true), unsigned_integer(std::string_view("\x02", 1))),
      unsigned_integer(serial),
      signature_algorithm,
      subject,
      sequence({tlv(der::kGeneralizedTime, not_before), tlv(der::kGeneralizedTime, not_after)}),
      subject,
      spki,
      extensions,
  });
  auto signature = ecdsa_p256_sign_deterministic(key.d, tbs);
  if (!signature) return fail("Create certificate: " + signature.error().message);
  const std::string certificate_der = sequence({tbs, signature_algorithm, bit_string(*signature)});
  auto certificate = decode_certificate_der(certificate_der);
  if (!certificate) return fail("Create certificate: " + certificate.error().message);

  WipedString d_octets;
  d_octets.bytes =
      tlv(der::kOctetString, std::string_view(reinterpret_cast<const char*>(key.d.data()), key.d.size()));
  WipedString ec_private_key;
  ec_private_key.bytes = sequence({unsigned_integer(std::string_view("\x01", 1)), d_octets.bytes,
                                   tlv(der::context_tag(1, true), bit_string(point))});
  WipedString private_key_octets;
  private_key_octets.bytes = tlv(der::kOctetString, ec_private_key.bytes);
  WipedString pkcs8;
  pkcs8.bytes = sequence({unsigned_integer(std::string_view("\x00", 1)), key_algorithm,
                          private_key_octets.bytes});

  std::vector<Certificate> chain{std::move(*certificate)};
  return check_key_matches_certificate(SecretBytes(pkcs8.bytes), std::move(chain));
}

}  // namespace torvane
