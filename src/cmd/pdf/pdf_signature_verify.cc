/*
 * Verifies the signatures of a PDF and turns the results into reports and JSON. ByteRangeScanner
 * finds the signed ranges, verify_ranges checks each one with check_signature_range, adds the
 * facts from the signed revision and then asks chain_trust_status about the signer.
 * verify_pdf_bytes does this for bytes in memory, verify_pdf_signatures for a file on disk through
 * FileBytes. On disk a failed read is noted during the checks and looked at after them, so reports
 * must not be used before failure() is tested.
 */
#include "cmd/pdf/pdf_signature_verify.h"

#include <functional>
#include <map>

#include "cmd/files/binary_reads.h"
#include "cmd/identity/signing_identity.h"
#include "cmd/pdf/byte_range_scan.h"
#include "cmd/pdf/pdf_document.h"
#include "cmd/pdf/pdf_signature_check.h"
#include "cmd/pdf/pdf_signature_dicts.h"
#include "lib/access/path_grants.h"
#include "lib/access/user_file.h"
#include "util/json_append.h"

namespace torvane {

namespace {

// The facts of the dictionary that signed a range, read from its revision.
using RevisionFacts = std::function<std::optional<SignatureDictInfo>(const ByteRange&)>;

// Gives one report for each range, in the order of ranges. A problem in one signature ends only
// its own report, and the loop goes on to the next.
std::vector<PdfSignatureReport> verify_ranges(SignedBytes& file, const std::vector<ByteRange>& ranges,
                                              const RevisionFacts& facts_of, const std::vector<TrustedCert>& trusted,
                                              const std::optional<std::string>& own_key_id, std::uint64_t now) {
  std::vector<PdfSignatureReport> reports;
  reports.reserve(ranges.size());
  for (const ByteRange& range : ranges) {
    PdfSignatureReport report;
    SignatureCheck check = check_signature_range(file, range);
    if (check.problem && !check.with_facts) {
      report.problem = std::string(*check.problem);
      reports.push_back(std::move(report));
      continue;
    }
    // Only the revision the range signed speaks for it.
    if (auto facts = facts_of(range)) {
      report.signed_at = facts->signed_at;
      report.reason = std::move(facts->reason);
    }
    if (check.problem) {
      report.problem = std::string(*check.problem);
      reports.push_back(std::move(report));
      continue;
    }
    report.intact = true;
    // The sum cannot overflow, as check_signature_range has tested it. With the range 0, 100, 300,
    // 50 this is true for a file of 350 bytes; a byte appended later makes it false, while the
    // signature stays intact.
    report.covers_whole_file = range[2] + range[3] == file.size();
    // The chain is judged at the signing time the PDF states, or at now if it states none.
    ChainTrustStatus status = chain_trust_status(check.chain, trusted, report.signed_at.value_or(now));
    report.signer = std::move(status.signer);
    // The user's own key is tested first, so a chain problem, such as a certificate not yet
    // trusted, is not reported for it.
    if (own_key_id && certificate_key_id(check.chain.front()) == *own_key_id) {
      report.trusted = "you";
    } else if (status.source) {
      report.trusted = std::string(trust_source_word(*status.source));
    } else if (status.problem) {
      // intact stays true here: the problem concerns trust in the signer, not the bytes. can_trust
      // is set for this one problem alone.
      report.problem = std::string(*status.problem);
      report.can_trust = *status.problem == kNotTrustedYetProblem;
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

// Reads of the signed file go through one buffer of this size.
constexpr std::size_t kReadPiece = 256 * 1024;

// The signed file read where its bytes lie, a piece at a time through `piece`: the file is
// never held whole. The first failed read is kept, and fails the verification.
class FileBytes final : public SignedBytes {
 public:
  // Keeps references to file and piece, so both must outlive this object. piece must not be empty,
  // or hash would ask for 0 bytes and stop at once. Its contents are overwritten by hash.
  FileBytes(UserFile& file, std::uint64_t size, std::string& piece) : file_(file), size_(size), piece_(piece) {}
  std::uint64_t size() const override { return size_; }
  std::string read(std::uint64_t at, std::size_t length) override {
    std::string out(length, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so it repeats until length is reached, the file
    // ends or a read fails. The result is cut to what arrived, and callers see the shortfall in
    // its size.
    while (got < length) {
      auto some = file_.read_at(at + got, out.data() + got, length - got);
      if (!some) {
        note(some.error());
        break;
      }
      if (*some == 0) break;
      got += *some;
    }
    out.resize(got);
    return out;
  }
  void hash(Sha256& hash, std::uint64_t from, std::uint64_t to) override {
    while (from < to) {
      // The last piece is shorter: 600 KiB goes through the 256 KiB buffer as 256, 256 and 88.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), to - from));
      auto some = file_.read_at(from, piece_.data(), want);
      if (!some) return note(some.error());
      if (*some == 0) return;  // the file shrank: the digest will not match
      hash.update(std::string_view(piece_.data(), *some));
      from += *some;
    }
  }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  void note(const Error& error) {
    // Later errors are dropped, since they may only follow from the first.
    if (!failure_) failure_ = error;
  }
  UserFile& file_;
  std::uint64_t size_;
  std::string& piece_;
  std::optional<Error> failure_;
};

}  // namespace

std::vector<PdfSignatureReport> verify_pdf_bytes(std::string_view file, const std::vector<TrustedCert>& trusted,
                                                 const std::optional<std::string>& own_key_id, std::uint64_t now) {
  // Memory reads cannot fail, so there is no failure to test afterwards and the reports are
  // returned directly.
  HeldBytes held(file);
  return verify_ranges(held, find_byte_ranges(file),
                       [&](const ByteRange& range) { return signed_revision_facts(file, range); }, trusted, own_key_id,
                       now);
}

Result<std::vector<PdfSignatureReport>> verify_pdf_signatures(TrustState& trust, IdentityState& identity,
                                                              const ReadPathArg& path) {
  auto read_failure = [&](const Error& error) { return fail(echo_text(path.given()) + ": " + error.message); };
  auto file = UserFile::open_checked(*path);
  if (!file) return read_failure(file.error());
  if (auto fits = check_pdf_size(file->size()); !fits) return read_failure(fits.error());
  // The ranges from one pass over the file; a file without signatures is never read again.
  ByteRangeScanner scanner;
  // Counted from the bytes the scan received, not taken from file->size(), so that bounds and
  // covers_whole_file refer to the same bytes in which the ranges were found.
  std::uint64_t size = 0;
  std::string piece(kReadPiece, '\0');
  while (true) {
    auto got = file->read_some(piece.data(), piece.size());
    if (!got) return read_failure(got.error());
    if (*got == 0) break;
    size += *got;
    scanner.feed(std::string_view(piece.data(), *got));
  }
  const std::vector<ByteRange> ranges = scanner.finish();
  if (ranges.empty()) return std::vector<PdfSignatureReport>{};
  // A file that grew past the limit since it was measured.
  if (size > kPdfSizeLimit) return read_failure(Error::text("PDF is too large to open"));
  // The identity before the trust store: loading it may wait for the credential store.
  std::optional<std::string> own_key_id;
  // Having no identity is no error: own_key_id stays empty and no signature is marked "you".
  if (auto own = own_identity_cert(identity)) own_key_id = own->key_id;
  const std::vector<TrustedCert> trusted = copy_trusted_certs(trust);
  FileBytes bytes(*file, size, piece);
  auto facts_of = [&](const ByteRange& range) {
    return signed_revision_facts(*file, size, range, scanner.name_offsets());
  };
  // The time is read once, so undated signatures in one file are all judged at the same moment.
  auto reports = verify_ranges(bytes, ranges, facts_of, trusted, own_key_id, unix_now_seconds());
  // A failed read looks like a bad range or a changed document in the reports, so they are
  // discarded and the read error is returned instead.
  if (bytes.failure()) return read_failure(*bytes.failure());
  return reports;
}

std::string serialize_pdf_signature_reports(const std::vector<PdfSignatureReport>& reports) {
  using R = PdfSignatureReport;
  // The keys are the names of the report's members. The table is built once and shared by later
  // calls.
  static const json::OutFields<R> fields{
      .fields = {json::out_field("intact", &R::intact), json::out_field("covers_whole_file", &R::covers_whole_file),
                 json::out_field("signer", &R::signer), json::out_field("signed_at", &R::signed_at),
                 json::out_field("reason", &R::reason), json::out_field("trusted", &R::trusted),
                 json::out_field("problem", &R::problem), json::out_field("can_trust", &R::can_trust)},
  };
  std::string out;
  json::append_records(out, reports, fields);
  return out;
}

}  // namespace torvane
