// Reading the signatures of a PDF from its bytes: every /ByteRange array in the raw file and the
// CMS SignedData in /Contents checked against the signed bytes (the signature dictionaries,
// which need the PDF parser, are read in pdf_signature_dicts.h). These readers of raw bytes stay
// apart from qpdf so that the fuzz build, which cannot compile qpdf's headers, reaches them.
// Trust is decided by pdf_signature_verify.h through the trust area's chain check; this says
// whether a signature is intact and who made it. Signatures from other tools arrive in BER (indefinite lengths,
// unsorted sets, constructed strings), so the CMS reader here is a lenient one, bounded by the
// bytes it is given.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/x509/certificate.h"
#include "util/hash.h"

namespace torvane {

using ByteRange = std::array<std::uint64_t, 4>;

inline constexpr std::string_view kRangeMismatchProblem = "The signature's byte range doesn't match the file.";
inline constexpr std::string_view kMalformedProblem = "The signature data is malformed.";
inline constexpr std::string_view kUnsupportedFormatProblem = "Unsupported signature format.";
inline constexpr std::string_view kNoSignerProblem = "The signature names no signer.";
inline constexpr std::string_view kHashAlgorithmProblem =
    "Signed with a hash algorithm Torvane can't check (only SHA-256).";
inline constexpr std::string_view kChangedProblem = "The document was changed after it was signed.";
inline constexpr std::string_view kNoCertificateProblem = "The signature doesn't include the signer's certificate.";
inline constexpr std::string_view kCertificateMismatchProblem = "The signature doesn't match the signer's certificate.";

// Every "/ByteRange [n n n n]" written plainly in the bytes (1 to 12 digits each), in order of
// first appearance, each distinct range once.
std::vector<ByteRange> find_byte_ranges(std::string_view file);

// The same over a file read piece by piece: only an array cut by a piece's end is kept. It also
// notes where each "/ByteRange" name stands, so the parser need only look at the objects there.
class ByteRangeScanner {
 public:
  static constexpr std::size_t kNameOffsetLimit = 1 << 16;

  void feed(std::string_view chunk);
  std::vector<ByteRange> finish();
  // Every name's offset in the file, in order; none when there were more than the limit.
  const std::optional<std::vector<std::uint64_t>>& name_offsets() const { return name_offsets_; }

 private:
  // Records the ranges of `text`, which begins at `text_at` in the file; answers where the bytes
  // still needed begin.
  std::size_t scan(std::string_view text, std::uint64_t text_at, bool at_end);
  std::string window_;
  std::uint64_t window_at_ = 0;  // the window's offset in the file
  std::vector<ByteRange> ranges_;
  // The ranges already kept: a file of many distinct ranges costs n log n, and no crafted
  // numbers can make it cost more (as colliding hashes could).
  std::set<ByteRange> seen_;
  std::optional<std::vector<std::uint64_t>> name_offsets_ = std::vector<std::uint64_t>{};
};

// Unix seconds of a PDF date ("D:YYYYMMDDHHmmSS+HH'mm'", trailing fields optional); none for a
// malformed date or one before 1970.
std::optional<std::uint64_t> parse_pdf_date(std::string_view text);

// A PDF text string as UTF-8: UTF-16BE after FE FF, UTF-8 after EF BB BF (the mark kept),
// PDFDocEncoding otherwise; none when the bytes do not decode.
std::optional<std::string> decode_pdf_text(std::string_view bytes);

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
