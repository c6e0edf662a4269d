// Whether the signer of a signature is trusted: the signer's chain is built from the certificates
// that came with the signature plus one trusted authority above it, and the first certificate
// of that chain that the user trusts decides, provided everything from the signer up to it is
// within its validity period. Also the page's question about one signature block by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/x509/certificate.h"
#include "cmd/trust/signed_commands.h"
#include "cmd/trust/trust_store.h"
#include "util/json_append.h"

namespace torvane {

inline constexpr std::string_view kNotTrustedYetProblem =
    "Signed with a certificate you haven't trusted yet.";
inline constexpr std::string_view kExpiredProblem =
    "The signing certificate has expired (or wasn't valid yet).";
inline constexpr std::string_view kSignatureInvalidText = "The signature is invalid.";

// A signature block whose chain holds more certificates than this is malformed, refused before
// any certificate is read: real chains hold a few, and the block comes with the document.
inline constexpr std::size_t kMaxChainCertificates = 32;

// The device's own signing certificate as a trusted entry, or none. It counts as trusted when a
// signature is judged, and is asked for only then and before the trust store is locked:
// loading the identity may wait for the credential store. The caller supplies it, so trust
// never reads the identity itself; an empty function stands for none.
using OwnCertificate = std::function<std::optional<TrustedCert>()>;
inline std::optional<TrustedCert> ask_own_certificate(const OwnCertificate& own_certificate) {
  return own_certificate ? own_certificate() : std::nullopt;
}

// Who signed, as the page shows it. The issuer fields describe the last certificate of the
// built chain and are present only when that chain holds two or more certificates.
struct SignerSummary {
  std::string name;  // the subject's first commonName, else "Unnamed"
  std::string fingerprint;
  std::string cert;  // text form
  std::optional<std::string> issuer_name;  // commonName, else name_string of the subject
  std::optional<std::string> issuer_fingerprint;
  std::optional<std::string> issuer_cert;

  friend bool operator==(const SignerSummary&, const SignerSummary&) = default;
};

enum class TrustSource {
  Signer,  // the signer's own certificate is trusted
  Issuer,  // a trusted authority above it is
};
std::string_view trust_source_word(TrustSource source);  // "signer", "issuer"

struct ChainTrustStatus {
  SignerSummary signer;
  // Exactly one of the two is set.
  std::optional<TrustSource> source;
  std::optional<std::string_view> problem;  // kNotTrustedYetProblem or kExpiredProblem
};

// `chain` is the signature's decoded certificates, signer first, never empty; `now` in whole
// seconds since the Unix epoch (validity bounds are inclusive). Pure.
ChainTrustStatus chain_trust_status(const std::vector<Certificate>& chain,
                                    const std::vector<TrustedCert>& trusted, std::uint64_t now);

}  // namespace torvane

// "name", "fingerprint", "cert" and whichever issuer fields are present, in that order.
template <>
struct torvane::json::Appender<torvane::SignerSummary> {
  static void append(std::string& out, const SignerSummary& signer);
};

namespace torvane {

// Appends the member "signer" to an object being written (a "," first unless it is the
// object's first member): null, or "name", "fingerprint", "cert" and whichever issuer fields
// are present, in that order.
void serialize_signer_entry(std::string& out, const std::optional<SignerSummary>& signer,
                            bool first_member);

// The reply of `signature_status` for one block, as compact JSON: "intact", "signer",
// "trusted" ("you" for the device's own signing identity, else the source word, else null),
// "can_trust" and "problem". The trust store is read as it is now.
std::string signature_status(TrustState& trust, const SignedCommands& block,
                             const OwnCertificate& own_certificate);

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_now_seconds();

}  // namespace torvane
