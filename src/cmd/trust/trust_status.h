// Whether a piece of runnable content is trusted on this device, on what ground, and if not,
// why not. One rule (`document_trust_status`) serves both the report the page shows before a
// run and the run gate itself, so the two never disagree. A device mark always wins; otherwise
// a signature counts only while it covers exactly the current runnables digest and its chain
// leads to a certificate the user trusts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/trust/chain_status.h"
#include "cmd/trust/runnables.h"
#include "cmd/trust/signed_commands.h"
#include "cmd/trust/trust_store.h"

namespace torvane {

inline constexpr std::string_view kNotSignedProblem =
    "This document isn't signed and you haven't trusted it on this device.";
inline constexpr std::string_view kSignatureMalformedProblem =
    "The document's signature is malformed.";
inline constexpr std::string_view kCodeChangedProblem =
    "The runnable code changed after this document was signed.";

enum class TrustVerdict { NoCommands, Trusted, Untrusted };
std::string_view trust_verdict_text(TrustVerdict state);  // "no_commands", "trusted", "untrusted"

// Never NoCommands. `source` is "local", "signer" or "issuer" exactly when trusted; `problem`
// exactly when not.
struct DocumentTrustStatus {
  TrustVerdict state = TrustVerdict::Untrusted;
  std::optional<std::string_view> source;
  std::optional<SignerSummary> signer;  // whenever the block decoded and verified
  std::optional<std::string_view> problem;
};

// What a judgement reads from the trust store: whether this device holds the digest's mark,
// and, when a signature is to be judged, the trusted certificates with `own` appended. Copied
// under the store's lock, which is held for nothing else, so a slow judgement never blocks the
// store's other readers.
struct TrustStoreFacts {
  bool reviewed_here = false;
  std::vector<TrustedCert> certs;
  // The system refused the store's read: nothing is reviewed or trusted from it this time.
  std::optional<Error> refused;
};
TrustStoreFacts trust_store_facts(TrustState& trust, std::string_view digest, bool judge_signature,
                                  const std::optional<TrustedCert>& own);

// Pure: takes no lock, so it runs on what trust_store_facts copied. A chain longer than
// kMaxChainCertificates is malformed.
DocumentTrustStatus document_trust_status(std::string_view digest,
                                          const std::optional<SignedCommands>& signature,
                                          bool reviewed_here,
                                          const std::vector<TrustedCert>& trusted,
                                          std::uint64_t now);

// The report on a document, or on a file (then one script and never a signature).
struct RunnablesTrust {
  TrustVerdict state = TrustVerdict::NoCommands;
  std::optional<std::string> source;
  std::optional<SignerSummary> signer;
  std::optional<std::string> reason;
  std::string digest;
  std::vector<std::string> commands;
  std::vector<RunnableScript> scripts;
  bool has_hidden_chars = false;  // in a command or a script's code; languages don't count
};

// Extracts the document's runnables and judges them against the trust store as it is now, with
// the device's own signing certificate counted as trusted.
RunnablesTrust runnables_trust_check(TrustState& trust, std::string_view markdown,
                                     std::optional<SignedCommands> signature,
                                     const OwnCertificate& own_certificate);
// The same, save that a trust store the system would not let be read is the error rather
// than an answer of "untrusted" for content that may well be reviewed.
Result<RunnablesTrust> runnables_trust_check_said(TrustState& trust, std::string_view markdown,
                                                  std::optional<SignedCommands> signature,
                                                  const OwnCertificate& own_certificate);

// Compact JSON with every key present, in the order "state", "source", "signer", "reason",
// "digest", "commands", "scripts", "has_hidden_chars"; absent values are null.
std::string serialize_runnables_trust(const RunnablesTrust& report);

}  // namespace torvane
