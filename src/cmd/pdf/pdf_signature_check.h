// The verdict on one signature of a PDF: the CMS SignedData in /Contents between the two
// ranges a /ByteRange names (byte_range_scan.h finds them; cms_reader.h reads the CMS) checked
// against the signed bytes. The signature dictionaries, which need the PDF parser, are read in
// pdf_signature_dicts.h. These readers of raw bytes stay apart from qpdf so that the fuzz build,
// which cannot compile qpdf's headers, reaches them. Trust is decided by pdf_signature_verify.h
// through the trust area's chain check; this says whether a signature is intact and who made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/pdf/byte_range_scan.h"
#include "lib/x509/certificate.h"
#include "util/hash.h"

namespace torvane {

inline constexpr std::string_view kRangeMismatchProblem = "The signature's byte range doesn't match the file.";
inline constexpr std::string_view kMalformedProblem = "The signature data is malformed.";
inline constexpr std::string_view kUnsupportedFormatProblem = "Unsupported signature format.";
inline constexpr std::string_view kNoSignerProblem = "The signature names no signer.";
inline constexpr std::string_view kHashAlgorithmProblem =
    "Signed with a hash algorithm Torvane can't check (only SHA-256).";
inline constexpr std::string_view kChangedProblem = "The document was changed after it was signed.";
inline constexpr std::string_view kNoCertificateProblem = "The signature doesn't include the signer's certificate.";
inline constexpr std::string_view kCertificateMismatchProblem = "The signature doesn't match the signer's certificate.";

struct SignatureCheck {
  std::optional<std::string_view> problem;  // none: intact
  bool with_facts = false;                  // the problem comes after the signer was found
  std::vector<Certificate> chain;           // intact: the signer first, then the other certificates
};

// The bytes a signature is checked against, read where they lie rather than held whole.
class SignedBytes {
 public:
  virtual ~SignedBytes() = default;
  virtual std::uint64_t size() const = 0;
  // `length` bytes from `at`, within size().
  virtual std::string read(std::uint64_t at, std::size_t length) = 0;
  virtual void hash(Sha256& hash, std::uint64_t from, std::uint64_t to) = 0;
};

// Bytes held in memory.
class HeldBytes final : public SignedBytes {
 public:
  explicit HeldBytes(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::string read(std::uint64_t at, std::size_t length) override { return std::string(bytes_.substr(at, length)); }
  void hash(Sha256& hash, std::uint64_t from, std::uint64_t to) override { hash.update(bytes_.substr(from, to - from)); }

 private:
  std::string_view bytes_;
};

// Checks one range of the file: its bounds, the hex text, the CMS, the digest and the signer's
// signature.
SignatureCheck check_signature_range(SignedBytes& file, const ByteRange& range);
SignatureCheck check_signature_range(std::string_view file, const ByteRange& range);

}  // namespace torvane
