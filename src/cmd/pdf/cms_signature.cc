#include "cmd/pdf/cms_signature.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "cmd/trust/der.h"

namespace torvane {
namespace {

using namespace std::string_view_literals;

// Complete DER encodings of the object identifiers used.
constexpr std::string_view kOidSignedData = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02"sv;
constexpr std::string_view kOidData = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01"sv;
constexpr std::string_view kOidSha256 = "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01"sv;
constexpr std::string_view kOidContentType = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x03"sv;
constexpr std::string_view kOidMessageDigest = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x04"sv;
constexpr std::string_view kOidSigningCertificateV2 =
    "\x06\x0b\x2a\x86\x48\x86\xf7\x0d\x01\x09\x10\x02\x2f"sv;
constexpr std::string_view kOidSha256WithRsa = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b"sv;
constexpr std::string_view kOidEcdsaWithSha256 = "\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02"sv;
constexpr std::string_view kVersion1 = "\x02\x01\x01"sv;
constexpr std::string_view kNull = "\x05\x00"sv;

std::string_view digest_view(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (auto part : parts) out += part;
  return out;
}

// The signer's issuer Name and serialNumber INTEGER, as its tbsCertificate holds them.
Result<std::string> issuer_and_serial(const Certificate& certificate) {
  return der_tlv(der::kSequence, concat({certificate.issuer().der, TV_TRY(certificate_serial(certificate))}));
}

// The certificates in canonical SET OF order (their encodings compared byte by byte).
Result<std::string> certificate_set(const std::vector<Certificate>& chain) {
  std::vector<std::string_view> encodings;
  encodings.reserve(chain.size());
  for (const auto& certificate : chain) encodings.push_back(certificate.der());
  std::sort(encodings.begin(), encodings.end());
  if (std::adjacent_find(encodings.begin(), encodings.end()) != encodings.end()) {
    return fail("Signing failed: builder error: the certificate chain holds the same certificate twice");
  }
  std::string content;
  for (auto encoding : encodings) content += encoding;
  return der_tlv(der::context_tag(0, true), content);
}

std::string attribute(std::string_view oid, std::string_view value) {
  return der_tlv(der::kSequence, concat({oid, der_tlv(der::kSet, value)}));
}

const char* find_bytes(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return nullptr;
  return static_cast<const char*>(
      ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size()));
}

// The ByteRange placeholder of the signature object whose /Contents placeholder spans
// [a, b): the nearest one before it or, for writers that put /ByteRange after /Contents, the
// nearest one after it, as long as no "endobj" lies in between.
std::optional<std::size_t> own_byte_range(std::string_view file, std::size_t a, std::size_t b) {
  auto no_object_end = [&](std::size_t from, std::size_t to) {
    return std::string_view(file.data() + from, to - from).find("endobj") == std::string_view::npos;
  };
  std::string_view before = file.substr(0, a);
  if (auto at = before.rfind(kByteRangePlaceholder); at != std::string_view::npos) {
    if (no_object_end(at, a)) return at;
  }
  if (const char* after = find_bytes(file, kByteRangePlaceholder, b)) {
    const auto at = static_cast<std::size_t>(after - file.data());
    if (no_object_end(b, at)) return at;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> certificate_serial(const Certificate& certificate) {
  der::Reader outer(certificate.tbs_der());
  auto tbs = TV_TRY(outer.read(der::kSequence));
  der::Reader fields = der::Reader::inside(tbs);
  TV_TRY(fields.read_optional(der::context_tag(0, true)));
  return std::string(TV_TRY(fields.read(der::kInteger)).encoding);
}

std::string der_tlv(std::uint8_t tag, std::string_view content) {
  std::string out;
  out.reserve(content.size() + 6);
  out.push_back(static_cast<char>(tag));
  const std::size_t length = content.size();
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
  } else {
    unsigned octets = 0;
    for (std::size_t rest = length; rest != 0; rest >>= 8) ++octets;
    out.push_back(static_cast<char>(0x80 | octets));
    for (unsigned i = octets; i-- > 0;) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  }
  out += content;
  return out;
}

std::string hex_upper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[byte >> 4];
    out[2 * i + 1] = kDigits[byte & 0x0f];
  }
  return out;
}

Result<std::string> build_cms_signed_data(const SigningIdentity& identity, const Sha256Digest& digest) {
  const Certificate& signer = identity.chain.front();
  const std::string sid = TV_TRY(issuer_and_serial(signer));
  const std::string certificates = TV_TRY(certificate_set(identity.chain));
  const std::string sha256_algorithm = der_tlv(der::kSequence, kOidSha256);

  // SigningCertificateV2 { certs SEQUENCE OF { ESSCertIDv2 { certHash } } }: the hash
  // algorithm is the default SHA-256 and so left out, as is issuerSerial.
  const Sha256Digest cert_hash = sha256(signer.der());
  const std::string signing_certificate = der_tlv(
      der::kSequence, der_tlv(der::kSequence, der_tlv(der::kSequence, der_tlv(der::kOctetString, digest_view(cert_hash)))));

  // With these sizes (26, 49 and 57 bytes) the canonical SET OF order is this one.
  const std::string attributes =
      concat({attribute(kOidContentType, kOidData),
              attribute(kOidMessageDigest, der_tlv(der::kOctetString, digest_view(digest))),
              attribute(kOidSigningCertificateV2, signing_certificate)});
  auto signature = identity.signing_key.sign(der_tlv(der::kSet, attributes));
  if (!signature) return fail("Signing failed: signature error: " + signature.error().message);

  const std::string signature_algorithm =
      identity.signing_key.kind() == SigningKeyKind::Rsa
          ? der_tlv(der::kSequence, concat({kOidSha256WithRsa, kNull}))
          : der_tlv(der::kSequence, kOidEcdsaWithSha256);
  const std::string signer_info = der_tlv(
      der::kSequence,
      concat({kVersion1, sid, sha256_algorithm, der_tlv(der::context_tag(0, true), attributes),
              signature_algorithm, der_tlv(der::kOctetString, *signature)}));
  const std::string signed_data = der_tlv(
      der::kSequence,
      concat({kVersion1, der_tlv(der::kSet, sha256_algorithm), der_tlv(der::kSequence, kOidData),
              certificates, der_tlv(der::kSet, signer_info)}));
  return der_tlv(der::kSequence, concat({kOidSignedData, der_tlv(der::context_tag(0, true), signed_data)}));
}

Result<std::string> fill_signature_placeholder(std::string bytes, const SigningIdentity& identity) {
  const std::string_view file = bytes;
  std::string needle(kContentsPlaceholderSize, '0');
  needle.front() = '<';
  needle.back() = '>';
  const char* contents = find_bytes(file, needle, 0);
  if (contents == nullptr) return fail("Signature placeholder not found.");
  const auto a = static_cast<std::size_t>(contents - file.data());
  const std::size_t b = a + kContentsPlaceholderSize;
  const std::size_t c = file.size() - b;

  if (find_bytes(file, kByteRangePlaceholder, 0) == nullptr) return fail("ByteRange placeholder not found.");
  const auto range_at = own_byte_range(file, a, b);
  if (!range_at) return fail("Malformed ByteRange.");
  const auto open = file.substr(0, *range_at).rfind('[');
  const auto close = file.find(']', *range_at);
  if (open == std::string_view::npos || close == std::string_view::npos) return fail("Malformed ByteRange.");
  const std::size_t width = close - open;
  std::string range = fmt::format("[0 {} {} {}", a, b, c);
  if (range.size() > width) return fail("ByteRange does not fit.");
  range.resize(width, ' ');
  std::copy(range.begin(), range.end(), bytes.begin() + static_cast<std::ptrdiff_t>(open));

  Sha256 hash;
  hash.update(file.substr(0, a)).update(file.substr(b));
  const std::string der = TV_TRY(build_cms_signed_data(identity, hash.finish()));
  if (der.size() > kSignatureCapacity) return fail("Signature too large (certificate chain too long).");
  const std::string hex = hex_upper(der);
  std::copy(hex.begin(), hex.end(), bytes.begin() + static_cast<std::ptrdiff_t>(a + 1));
  return bytes;
}

}  // namespace torvane
