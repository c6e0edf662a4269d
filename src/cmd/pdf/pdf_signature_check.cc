/*
 * Decides whether one signature of a PDF is intact and which certificate made it. The steps run
 * from cheap to costly: bounds of the range, hex text, CMS structure, hash algorithm, digest, then
 * the signature against the included certificates. The first step that fails names the problem,
 * and a result without one carries the certificate chain. File bytes are reached through
 * SignedBytes, so memory and disk share the same checks.
 */
#include "cmd/pdf/pdf_signature_check.h"

#include <algorithm>
#include <limits>

#include "cmd/pdf/cms_reader.h"
#include "cmd/pdf/cms_signature.h"
#include "lib/x509/der.h"
#include "lib/x509/oids.h"
#include "util/hash.h"
#include "util/hex.h"

namespace torvane {
namespace {

constexpr std::uint64_t kMaxSignatureBytes = std::uint64_t{1} << 28;

bool is_hex_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// White space may split the digits: "3 0", a line break and "82" decode as 3082, two bytes.
std::optional<std::string> decode_contents_hex(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (!is_hex_white_space(c)) digits.push_back(c);
  }
  auto bytes = hex_decode(digits);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

SignatureCheck check_signature_range(std::string_view file, const ByteRange& range) {
  HeldBytes held(file);
  return check_signature_range(held, range);
}

SignatureCheck check_signature_range(SignedBytes& file, const ByteRange& range) {
  const auto [a, b, c, d] = range;
  // Problems made by with_facts come once a signer is known; verify_ranges then still reports
  // signing time and reason.
  auto bare = [](std::string_view problem) { return SignatureCheck{problem, false, {}}; };
  auto with_facts = [](std::string_view problem) { return SignatureCheck{problem, true, {}}; };
  // For the range 0, 100, 300, 50 the signature text lies in bytes 100 to 299 and the file needs
  // at least 350 bytes. The sum is tested for overflow before c + d is formed.
  if (a != 0 || b >= c || b == 0 || c > std::numeric_limits<std::uint64_t>::max() - d || c + d > file.size()) {
    return bare(kRangeMismatchProblem);
  }
  // Both brackets must match, so c - b is at least 2 and the substr below cannot underflow.
  if (file.read(b, 1) != "<" || file.read(c - 1, 1) != ">") return bare(kRangeMismatchProblem);
  // The "<" … ">" between the ranges is the only part read whole.
  const std::string between = file.read(b, static_cast<std::size_t>(c - b));
  // A failed or short read also ends here.
  if (between.size() != c - b) return bare(kRangeMismatchProblem);
  auto decoded = decode_contents_hex(std::string_view(between).substr(1, between.size() - 2));
  if (!decoded || decoded->size() >= kMaxSignatureBytes) return bare(kMalformedProblem);

  // The outer ContentInfo; the zero fill after it is not looked at.
  auto signed_data = read_cms_signed_data(*decoded);
  if (!signed_data) {
    return bare(signed_data.error() == CmsFault::NotSignedData ? kUnsupportedFormatProblem : kMalformedProblem);
  }
  if (!signed_data->first_signer) return bare(kNoSignerProblem);
  const CmsSignerInfo& signer = *signed_data->first_signer;

  if (signer.digest_algorithm != oid::kSha256.dotted) return with_facts(kHashAlgorithmProblem);
  Sha256 hash;
  file.hash(hash, 0, b);
  // hash takes an end offset, not a length, hence c + d.
  file.hash(hash, c, c + d);
  const Sha256Digest digest = hash.finish();
  std::string signed_bytes;
  if (signer.signed_attributes) {
    auto value = cms_message_digest(*signer.signed_attributes);
    if (!value || !std::equal(value->begin(), value->end(), reinterpret_cast<const char*>(digest.data()))) {
      return with_facts(kChangedProblem);
    }
    // What the signer signed: the attributes as received, under the SET tag.
    signed_bytes = std::string(signer.signed_attributes->encoding);
    signed_bytes[0] = static_cast<char>(der::kSet);
  } else {
    // Without signed attributes the signature covers the document bytes themselves, so both ranges
    // are joined in memory.
    signed_bytes = file.read(0, static_cast<std::size_t>(b));
    signed_bytes += file.read(c, static_cast<std::size_t>(d));
  }

  const auto& certificates = signed_data->certificates;
  const Certificate* found = nullptr;
  for (const auto& certificate : certificates) {
    // When the signer is named by issuer and serial, only a certificate with both is tried;
    // otherwise the signature is tried against each one in turn.
    if (signer.issuer) {
      auto serial = certificate_serial(certificate);
      if (certificate.issuer().der != signer.issuer->encoding || !serial) continue;
      der::Reader serial_reader(*serial);
      auto serial_element = serial_reader.read();
      if (!serial_element || serial_element->contents != signer.serial) continue;
    }
    if (verify_with_certificate(certificate, signed_bytes, signer.signature)) {
      found = &certificate;
      break;
    }
  }
  if (found == nullptr) return with_facts(certificates.empty() ? kNoCertificateProblem : kCertificateMismatchProblem);
  SignatureCheck check;
  check.chain.push_back(*found);
  for (const auto& certificate : certificates) {
    // The signer is already first, where verify_ranges expects it; equal copies of it are left
    // out.
    if (!(certificate == *found)) check.chain.push_back(certificate);
  }
  return check;
}

}  // namespace torvane
