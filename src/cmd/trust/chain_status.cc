/*
 * Decides whether the signer behind a signature is trusted and writes the answer as JSON.
 * signature_status drives the path: it gathers the own certificate and a copy of the trust store,
 * decodes the block's certificates, has the signature verified, and hands the decoded chain to
 * chain_trust_status. That has build_chain link the certificates by name and verified signature,
 * then walks the result upward from the signer until a trusted one decides. The own certificate is
 * compared last and outranks the chain's verdict.
 */
#include "cmd/trust/chain_status.h"

#include <algorithm>
#include <unordered_map>

#include "cmd/trust/link_check.h"
#include "lib/x509/oids.h"
#include "util/hash.h"
#include "util/wall_clock.h"

namespace torvane {

namespace {

// Conditions on the signed certificate alone: one of the two algorithms we sign with, and a
// signature value without unused bits. Its parameters are not looked at.
bool signature_form_ok(const Certificate& subject) {
  const std::string& algorithm = subject.signature_algorithm();
  return (algorithm == oid::kSha256WithRsa.dotted || algorithm == oid::kEcdsaWithSha256.dotted) &&
         subject.signature_unused_bits() == 0;
}

// A name as name equality sees it (the same attributes in the same RDNs, with the same string
// types and bytes), as one text to index by.
std::string name_key(const DistinguishedName& name) {
  std::string key;
  // Every count and length precedes what it measures, so different names can't give the same text.
  // Without them, two RDNs of one attribute each would read like one RDN holding both attributes.
  append_u64_be(key, name.rdns.size());
  for (const auto& rdn : name.rdns) {
    append_u64_be(key, rdn.size());
    for (const NameAttribute& attribute : rdn) {
      append_u64_be(key, attribute.type.size());
      key += attribute.type;
      key += static_cast<char>(attribute.value_tag);
      append_u64_be(key, attribute.value.size());
      key += attribute.value;
    }
  }
  return key;
}

// The signer, then each issuer found among the other chain entries in their given order (the
// first that qualifies, no backtracking), then the first trusted authority above the top.
// Each distinct certificate is read once and indexed by subject name, and each step checks a
// candidate key at most once, so a chain of many same-name authorities costs a few signature
// checks per link rather than one per candidate.
std::vector<Certificate> build_chain(const std::vector<Certificate>& chain,
                                     const std::vector<TrustedCert>& trusted) {
  // Distinct certificates, the signer first; a repeat of one is the same certificate.
  std::vector<const Certificate*> distinct{&chain.front()};
  // The keys only view the DER bytes and `distinct` points into `chain`, so `chain` must stay
  // unchanged while either is in use.
  std::unordered_map<std::string_view, std::size_t> index_by_der{{chain.front().der(), 0}};
  std::unordered_map<std::string, std::vector<std::size_t>> issuers_by_name;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const Certificate& candidate = chain[i];
    if (!index_by_der.try_emplace(candidate.der(), distinct.size()).second) continue;
    if (certificate_can_issue(candidate)) {
      // This is the position the candidate takes when it is pushed below. A certificate that can't
      // issue is pushed too, but never offered as an issuer.
      issuers_by_name[name_key(candidate.subject())].push_back(distinct.size());
    }
    distinct.push_back(&candidate);
  }

  // Each step marks one more entry and marked ones are passed over, so the walk ends even when
  // authorities have signed each other in a circle.
  std::vector<bool> in_path(distinct.size(), false);
  in_path[0] = true;
  std::vector<Certificate> path{chain.front()};
  for (std::size_t top = 0;;) {
    const Certificate& subject = *distinct[top];
    if (!signature_form_ok(subject)) break;
    auto named = issuers_by_name.find(name_key(subject.issuer()));
    if (named == issuers_by_name.end()) break;
    // Made anew for each subject, since the verdicts it remembers hold for this one message and
    // signature only.
    LinkCheck link(subject.tbs_der(), subject.signature_value());
    // Positions are tried in chain order. With a signer at 0 and two same-name authorities at 1
    // and 2, where only the key of 2 verifies, 1 is refused and the walk goes on from 2.
    auto next = std::find_if(named->second.begin(), named->second.end(), [&](std::size_t i) {
      return !in_path[i] && link.verifies_with(*distinct[i]);
    });
    if (next == named->second.end()) break;
    in_path[*next] = true;
    path.push_back(*distinct[*next]);
    top = *next;
  }

  const Certificate top = path.back();
  if (!signature_form_ok(top)) return path;
  LinkCheck link(top.tbs_der(), top.signature_value());
  for (const TrustedCert& entry : trusted) {
    if (!entry.ca) continue;
    auto anchor = decode_certificate(entry.cert);
    // The signature check comes last because it costs the most. Comparing with `top` keeps an
    // authority that already ends the path from being added again above itself.
    if (!anchor || *anchor == top || !certificate_can_issue(*anchor) ||
        !(top.issuer() == anchor->subject()) || !link.verifies_with(*anchor)) {
      continue;
    }
    path.push_back(std::move(*anchor));
    break;
  }
  return path;
}

SignerSummary describe(const std::vector<Certificate>& built) {
  const Certificate& signer = built.front();
  SignerSummary summary{name_attribute(signer.subject(), oid::kCommonName.dotted).value_or("Unnamed"),
                        certificate_fingerprint(signer), signer.text(), {}, {}, {}};
  // With a single certificate, front and back are the same, and the signer would be named as its
  // own issuer.
  if (built.size() >= 2) {
    const Certificate& last = built.back();
    auto common_name = name_attribute(last.subject(), oid::kCommonName.dotted);
    summary.issuer_name = common_name ? std::move(*common_name) : name_string(last.subject());
    summary.issuer_fingerprint = certificate_fingerprint(last);
    summary.issuer_cert = last.text();
  }
  return summary;
}

// Matches by key id, not by whole certificate. `need_ca` looks at the flag of the stored entry,
// not at the certificate being judged.
bool trusted_at(const std::vector<TrustedCert>& trusted, const std::string& key_id,
                bool need_ca) {
  return std::any_of(trusted.begin(), trusted.end(), [&](const TrustedCert& entry) {
    return entry.key_id == key_id && (!need_ca || entry.ca);
  });
}

bool valid_at(const Certificate& certificate, std::uint64_t now) {
  return certificate.not_before() <= now && now <= certificate.not_after();
}

// The defaults suit an invalid signature, where only `problem` is filled in. The words are views,
// so they must point at text that outlives the reply, as literals and constants do.
struct SignatureStatusReply {
  bool intact = false;
  std::optional<SignerSummary> signer;
  std::optional<std::string_view> trusted;
  bool can_trust = false;
  std::optional<std::string_view> problem;
};

std::string signature_status_text(const SignatureStatusReply& reply) {
  using R = SignatureStatusReply;
  static const json::OutFields<R> fields{
      .fields = {json::out_field("intact", &R::intact), json::out_field("signer", &R::signer),
                 json::out_field("trusted", &R::trusted), json::out_field("can_trust", &R::can_trust),
                 json::out_field("problem", &R::problem)},
  };
  return json::record_text(reply, fields);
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
    // The signer (x = 0) may be trusted by any entry, while a certificate above it needs an entry
    // marked as an authority.
    if (!trusted_at(trusted, certificate_key_id(built[x]), x >= 1)) continue;
    // Only the certificates from the signer up to the trusted one vouch for the signature.
    const bool all_valid = std::all_of(built.begin(), built.begin() + static_cast<std::ptrdiff_t>(x) + 1,
                                       [&](const Certificate& c) { return valid_at(c, now); });
    if (all_valid) {
      status.source = x == 0 ? TrustSource::Signer : TrustSource::Issuer;
    } else {
      status.problem = kExpiredProblem;
    }
    // The first trusted certificate decides even when the validity check fails. If the one at x =
    // 1 is trusted but expired, a trusted and valid one at x = 2 is not consulted, and the answer
    // is kExpiredProblem.
    return status;
  }
  status.problem = kNotTrustedYetProblem;
  return status;
}

}  // namespace torvane

void torvane::json::Appender<torvane::SignerSummary>::append(std::string& out, const SignerSummary& signer) {
  using S = SignerSummary;
  // describe() sets the three issuer fields together, so for its summaries they appear together or
  // not at all.
  static const OutFields<S> fields{
      .fields = {out_field("name", &S::name), out_field("fingerprint", &S::fingerprint), out_field("cert", &S::cert),
                 out_field("issuer_name", &S::issuer_name, WhenNone::Omitted),
                 out_field("issuer_fingerprint", &S::issuer_fingerprint, WhenNone::Omitted),
                 out_field("issuer_cert", &S::issuer_cert, WhenNone::Omitted)},
  };
  append_record(out, signer, fields);
}

namespace torvane {

void serialize_signer_entry(std::string& out, const std::optional<SignerSummary>& signer,
                            bool first_member) {
  if (!first_member) out += ',';
  out += "\"signer\":";
  json::Appender<std::optional<SignerSummary>>::append(out, signer);
}

std::uint64_t unix_now_seconds() {
  const std::int64_t seconds = wall_seconds();
  // Cast directly, -1 would become the largest 64-bit value, and certificates would look long
  // expired.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string signature_status(TrustState& trust, const SignedCommands& block,
                             const OwnCertificate& own_certificate) {
  const std::optional<TrustedCert> own = ask_own_certificate(own_certificate);
  // A copy, so the whole judgement rests on one state of the store. It is taken after the question
  // above, which may wait, and so includes changes made meanwhile.
  const std::vector<TrustedCert> trusted = copy_trusted_certs(trust);
  const std::uint64_t now = unix_now_seconds();
  auto invalid = [] {
    return signature_status_text(SignatureStatusReply{.problem = kSignatureInvalidText});
  };
  if (block.chain.size() > kMaxChainCertificates) return invalid();

  std::vector<Certificate> chain;
  for (const std::string& entry : block.chain) {
    if (auto certificate = decode_certificate(entry)) chain.push_back(std::move(*certificate));
  }
  const std::optional<Certificate> signer =
      verify_commands_signature(block, block.digest, std::nullopt);
  // An entry that failed to decode was left out above and shows up here as a shorter chain: 2 read
  // out of 3 is invalid. Going on without it could put another certificate in the signer's place
  // at the front.
  if (!signer || chain.size() < block.chain.size()) return invalid();

  ChainTrustStatus status = chain_trust_status(chain, trusted, now);
  std::optional<std::string_view> trusted_word;
  std::optional<std::string_view> problem;
  // The own key wins whatever the chain says, so `problem` stays empty even if that certificate
  // has expired or is not in the store.
  if (own && certificate_key_id(*signer) == own->key_id) {
    trusted_word = "you";
  } else if (status.source) {
    trusted_word = trust_source_word(*status.source);
  } else {
    problem = status.problem;
  }

  return signature_status_text(SignatureStatusReply{.intact = true,
                                                    .signer = std::move(status.signer),
                                                    .trusted = trusted_word,
                                                    .can_trust = problem == kNotTrustedYetProblem,
                                                    .problem = problem});
}

}  // namespace torvane
