// The page's pdf_signatures: every signature of a PDF file checked and reported with its
// signer, time, reason, trust on this device and the one problem that stops it counting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/trust/chain_status.h"
#include "cmd/trust/trust_store.h"
#include "lib/access/path_arg.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace torvane {

struct IdentityState;

struct PdfSignatureReport {
  bool intact = false;
  bool covers_whole_file = false;
  std::optional<SignerSummary> signer;
  std::optional<std::uint64_t> signed_at;
  std::optional<std::string> reason;
  std::optional<std::string> trusted;  // "you", "signer" or "issuer"
  std::optional<std::string> problem;
  bool can_trust = false;
};

// One report per distinct byte range of `file`, in the order the ranges appear. `now` is the
// trust time of a signature without /M; `own_key_id` names this device's signing identity.
std::vector<PdfSignatureReport> verify_pdf_bytes(std::string_view file, const std::vector<TrustedCert>& trusted,
                                                 const std::optional<std::string>& own_key_id, std::uint64_t now);

// Reads the file after the access check and judges its signers against the trusted
// certificates of `trust` and the own certificate of `identity`; fails only for the check
// ("Access to … was denied.") or the read ("{path}: {os text}").
// The row's gate passed the path for reading.
Result<std::vector<PdfSignatureReport>> verify_pdf_signatures(TrustState& trust, IdentityState& identity,
                                                              const ReadPathArg& path);

// A compact JSON array, each report's keys in their declared order.
std::string serialize_pdf_signature_reports(const std::vector<PdfSignatureReport>& reports);

}  // namespace torvane
