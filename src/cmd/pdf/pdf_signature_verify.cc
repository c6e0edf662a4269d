#include "cmd/pdf/pdf_signature_verify.h"

#include <map>

#include "cmd/access/path_grants.h"
#include "cmd/access/user_file.h"
#include "cmd/files/binary_reads.h"
#include "cmd/identity/signing_identity.h"
#include "cmd/pdf/pdf_document.h"
#include "cmd/pdf/pdf_signature_check.h"
#include "cmd/pdf/pdf_signature_dicts.h"
#include "util/json_write.h"

namespace torvane {

namespace {

std::vector<PdfSignatureReport> verify_ranges(std::string_view file, const std::vector<ByteRange>& ranges,
                                              const std::vector<TrustedCert>& trusted,
                                              const std::optional<std::string>& own_key_id, std::uint64_t now) {
  std::vector<PdfSignatureReport> reports;
  for (const ByteRange& range : ranges) {
    PdfSignatureReport report;
    SignatureCheck check = check_signature_range(file, range);
    if (check.problem && !check.with_facts) {
      report.problem = std::string(*check.problem);
      reports.push_back(std::move(report));
      continue;
    }
    // Only the revision the range signed speaks for it.
    if (auto facts = signed_revision_facts(file, range)) {
      report.signed_at = facts->signed_at;
      report.reason = std::move(facts->reason);
    }
    if (check.problem) {
      report.problem = std::string(*check.problem);
      reports.push_back(std::move(report));
      continue;
    }
    report.intact = true;
    report.covers_whole_file = range[2] + range[3] == file.size();
    ChainTrustStatus status = chain_trust_status(check.chain, trusted, report.signed_at.value_or(now));
    report.signer = std::move(status.signer);
    if (own_key_id && certificate_key_id(check.chain.front()) == *own_key_id) {
      report.trusted = "you";
    } else if (status.source) {
      report.trusted = std::string(trust_source_word(*status.source));
    } else if (status.problem) {
      report.problem = std::string(*status.problem);
      report.can_trust = *status.problem == kNotTrustedYetProblem;
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

// The ranges of the file read a piece at a time, then, only when there are some, the whole file
// for their checks: a file without signatures is never held.
struct RangesAndBytes {
  std::vector<ByteRange> ranges;
  std::string bytes;
};
Result<RangesAndBytes> read_signed_file(const std::filesystem::path& path) {
  auto file = TV_TRY(UserFile::open_checked(path));
  TV_TRY(check_pdf_size(file.size()));
  RangesAndBytes out;
  ByteRangeScanner scanner;
  std::string piece(1 << 20, '\0');
  while (const std::size_t got = TV_TRY(file.read_some(piece.data(), piece.size()))) {
    scanner.feed(std::string_view(piece.data(), got));
  }
  out.ranges = scanner.finish();
  if (out.ranges.empty()) return out;
  TV_TRY(file.rewind());
  out.bytes = TV_TRY(file.read(kPdfSizeLimit + 1));
  if (out.bytes.size() > kPdfSizeLimit) return fail("PDF is too large to open");
  // A file that changed between the passes is judged on what the second one read.
  out.ranges = find_byte_ranges(out.bytes);
  return out;
}

}  // namespace

std::vector<PdfSignatureReport> verify_pdf_bytes(std::string_view file, const std::vector<TrustedCert>& trusted,
                                                 const std::optional<std::string>& own_key_id, std::uint64_t now) {
  return verify_ranges(file, find_byte_ranges(file), trusted, own_key_id, now);
}

Result<std::vector<PdfSignatureReport>> verify_pdf_signatures(Shell& shell, std::string_view path) {
  const auto allowed = TV_TRY(ensure_path_access(shell, path, AccessKind::Read));
  auto read = read_signed_file(allowed);
  if (!read) return fail(std::string(path) + ": " + read.error().message);
  // The identity before TRUST_STORE: loading it may wait for the credential store.
  std::optional<std::string> own_key_id;
  if (auto own = own_identity_cert()) own_key_id = own->key_id;
  std::vector<TrustedCert> trusted;
  {
    std::lock_guard lock(TRUST_STORE.mutex);
    trusted = load_trust_store(TRUST_STORE).trusted_certs;
  }
  return verify_ranges(read->bytes, read->ranges, trusted, own_key_id, unix_now_seconds());
}

std::string serialize_pdf_signature_reports(const std::vector<PdfSignatureReport>& reports) {
  std::string out = "[";
  for (const auto& report : reports) {
    if (out.size() > 1) out += ',';
    out += report.intact ? "{\"intact\":true" : "{\"intact\":false";
    out += report.covers_whole_file ? ",\"covers_whole_file\":true" : ",\"covers_whole_file\":false";
    serialize_signer_entry(out, report.signer, false);
    out += ",\"signed_at\":";
    out += report.signed_at ? std::to_string(*report.signed_at) : "null";
    out += ",\"reason\":";
    json::append_json_string_or_null(out, report.reason);
    out += ",\"trusted\":";
    json::append_json_string_or_null(out, report.trusted);
    out += ",\"problem\":";
    json::append_json_string_or_null(out, report.problem);
    out += report.can_trust ? ",\"can_trust\":true}" : ",\"can_trust\":false}";
  }
  return out + "]";
}

}  // namespace torvane
