#include "cmd/trust/chain_status.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "cmd/identity/signing_identity.h"
#include "util/json_write.h"

namespace torvane {

namespace {

constexpr std::string_view kOidSha256WithRsa = "1.2.840.113549.1.1.11";
constexpr std::string_view kOidEcdsaWithSha256 = "1.2.840.10045.4.3.2";

// Whether `issuer` signed `subject`: it may issue, its subject is the subject's issuer, and its
// key verifies the subject's signature under one of the two algorithms we sign with.
bool issued(const Certificate& issuer, const Certificate& subject) {
  if (!certificate_can_issue(issuer)) return false;
  if (!(subject.issuer() == issuer.subject())) return false;
  const std::string& algorithm = subject.signature_algorithm();
  if (algorithm != kOidSha256WithRsa && algorithm != kOidEcdsaWithSha256) return false;
  if (subject.signature_unused_bits() != 0) return false;
  return verify_with_certificate(issuer, subject.tbs_der(), subject.signature_value());
}

// The signer, then each issuer found among the other chain entries in their given order (the
// first that qualifies, no backtracking), then the first trusted authority above the top.
std::vector<Certificate> build_chain(const std::vector<Certificate>& chain,
                                     const std::vector<TrustedCert>& trusted) {
  std::vector<Certificate> path{chain.front()};
  for (;;) {
    const Certificate& top = path.back();
    auto next = std::find_if(chain.begin() + 1, chain.end(), [&](const Certificate& candidate) {
      return std::find(path.begin(), path.end(), candidate) == path.end() && issued(candidate, top);
    });
    if (next == chain.end()) break;
    path.push_back(*next);
  }
  const Certificate top = path.back();
  for (const TrustedCert& entry : trusted) {
    if (!entry.ca) continue;
    auto anchor = decode_certificate(entry.cert);
    if (!anchor || *anchor == top || !issued(*anchor, top)) continue;
    path.push_back(std::move(*anchor));
    break;
  }
  return path;
}

SignerSummary describe(const std::vector<Certificate>& built) {
  const Certificate& signer = built.front();
  SignerSummary summary{name_attribute(signer.subject(), kOidCommonName).value_or("Unnamed"),
                        certificate_fingerprint(signer), signer.text(), {}, {}, {}};
  if (built.size() >= 2) {
    const Certificate& last = built.back();
    auto common_name = name_attribute(last.subject(), kOidCommonName);
    summary.issuer_name = common_name ? std::move(*common_name) : name_string(last.subject());
    summary.issuer_fingerprint = certificate_fingerprint(last);
    summary.issuer_cert = last.text();
  }
  return summary;
}

bool trusted_at(const std::vector<TrustedCert>& trusted, const std::string& key_id,
                bool need_ca) {
  return std::any_of(trusted.begin(), trusted.end(), [&](const TrustedCert& entry) {
    return entry.key_id == key_id && (!need_ca || entry.ca);
  });
}

bool valid_at(const Certificate& certificate, std::uint64_t now) {
  return certificate.not_before() <= now && now <= certificate.not_after();
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  json::append_json_string(out, key);
  out += ':';
  json::append_json_string(out, value);
}

}  // namespace

std::string_view trust_source_word(TrustSource source) {
  return source == TrustSource::Signer ? "signer" : "issuer";
}

ChainTrustStatus chain_trust_status(const std::vector<Certificate>& chain,
                                    const std::vector<TrustedCert>& trusted, std::uint64_t now) {
  const std::vector<Certificate> built = build_chain(chain, trusted);
  ChainTrustStatus status{describe(built), std::nullopt, std::nullopt};
  for (std::size_t x = 0; x < built.size(); ++x) {
    if (!trusted_at(trusted, certificate_key_id(built[x]), x >= 1)) continue;
    // Only the certificates from the signer up to the trusted one vouch for the signature.
    const bool all_valid = std::all_of(built.begin(), built.begin() + static_cast<std::ptrdiff_t>(x) + 1,
                                       [&](const Certificate& c) { return valid_at(c, now); });
    if (all_valid) {
      status.source = x == 0 ? TrustSource::Signer : TrustSource::Issuer;
    } else {
      status.problem = kExpiredProblem;
    }
    return status;
  }
  status.problem = kNotTrustedYetProblem;
  return status;
}

void serialize_signer_entry(std::string& out, const std::optional<SignerSummary>& signer,
                            bool first_member) {
  if (!first_member) out += ',';
  out += "\"signer\":";
  if (!signer) {
    out += "null";
    return;
  }
  out += "{\"name\":";
  json::append_json_string(out, signer->name);
  append_member(out, "fingerprint", signer->fingerprint);
  append_member(out, "cert", signer->cert);
  if (signer->issuer_name) append_member(out, "issuer_name", *signer->issuer_name);
  if (signer->issuer_fingerprint) {
    append_member(out, "issuer_fingerprint", *signer->issuer_fingerprint);
  }
  if (signer->issuer_cert) append_member(out, "issuer_cert", *signer->issuer_cert);
  out += '}';
}

std::uint64_t unix_now_seconds() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string signature_status(const SignedCommands& block) {
  // Read before TRUST_STORE: loading the identity may wait for the credential store.
  const std::optional<TrustedCert> own = own_identity_cert();
  std::vector<TrustedCert> trusted;
  {
    std::lock_guard lock(TRUST_STORE.mutex);
    trusted = load_trust_store(TRUST_STORE).trusted_certs;
  }
  const std::uint64_t now = unix_now_seconds();

  std::vector<Certificate> chain;
  for (const std::string& entry : block.chain) {
    if (auto certificate = decode_certificate(entry)) chain.push_back(std::move(*certificate));
  }
  const std::optional<Certificate> signer =
      verify_commands_signature(block, block.digest, std::nullopt);
  if (!signer || chain.size() < block.chain.size()) {
    std::string out = R"({"intact":false,"signer":null,"trusted":null,"can_trust":false,"problem":)";
    json::append_json_string_or_null(out, kSignatureInvalidText);
    return out + "}";
  }

  ChainTrustStatus status = chain_trust_status(chain, trusted, now);
  std::optional<std::string_view> trusted_word;
  std::optional<std::string_view> problem;
  if (own && certificate_key_id(*signer) == own->key_id) {
    trusted_word = "you";
  } else if (status.source) {
    trusted_word = trust_source_word(*status.source);
  } else {
    problem = status.problem;
  }

  std::string out = "{\"intact\":true";
  serialize_signer_entry(out, status.signer, false);
  out += ",\"trusted\":";
  json::append_json_string_or_null(out, trusted_word);
  out += ",\"can_trust\":";
  out += problem == kNotTrustedYetProblem ? "true" : "false";
  out += ",\"problem\":";
  json::append_json_string_or_null(out, problem);
  out += '}';
  return out;
}

}  // namespace torvane
