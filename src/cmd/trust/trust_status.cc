/*
 * Judges runnable content and turns the judgement into the report's JSON. judge_runnables extracts
 * the commands and scripts, has trust_store_facts copy what it needs from the store under the
 * lock, and passes the copies to document_trust_status, which decides without one. Both public
 * checks take this path and differ only over a refused store read: runnables_trust_check drops the
 * error, runnables_trust_check_said returns it in place of the report.
 */
#include "cmd/trust/trust_status.h"

#include <mutex>

#include "cmd/trust/trust_state.h"
#include "util/json_append.h"

namespace torvane {

namespace {

// The status carries string views, while the report keeps its own strings and so doesn't depend on
// what the views point to.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

}  // namespace torvane

// Has to stand before serialize_runnables_trust, whose "state" field uses it: a specialization
// must be declared before its first use.
template <>
struct torvane::json::Appender<torvane::TrustVerdict> {
  static void append(std::string& out, TrustVerdict state) { append_json_string(out, trust_verdict_text(state)); }
};

namespace torvane {

// Untrusted leaves the switch for the final return, so a value outside the enumerators also reads
// "untrusted". Without a default label, a compiler can warn about an enumerator that was forgotten
// here.
std::string_view trust_verdict_text(TrustVerdict state) {
  switch (state) {
    case TrustVerdict::NoCommands:
      return "no_commands";
    case TrustVerdict::Trusted:
      return "trusted";
    case TrustVerdict::Untrusted:
      break;
  }
  return "untrusted";
}

// Checks in turn that a signature exists, that its chain is well formed, that it covers `digest`,
// and that the chain leads to a trusted certificate, stopping at the first failure. A device mark
// settles the verdict at the start, but the checks still run to find the signer. So a reviewed
// document with a valid signature from an unknown signer ends as Trusted with source "local", a
// signer and no problem.
DocumentTrustStatus document_trust_status(std::string_view digest,
                                          const std::optional<SignedCommands>& signature,
                                          bool reviewed_here,
                                          const std::vector<TrustedCert>& trusted,
                                          std::uint64_t now) {
  DocumentTrustStatus status;
  if (reviewed_here) {
    status.state = TrustVerdict::Trusted;
    status.source = "local";
  }
  // A problem is reported only where no device mark already trusts the content.
  auto untrusted_because = [&](std::string_view problem) {
    if (!reviewed_here) status.problem = problem;
    return status;
  };
  if (!signature) return untrusted_because(kNotSignedProblem);
  // Tested before the loop, so an overlong chain is turned down without decoding a single
  // certificate.
  if (signature->chain.size() > kMaxChainCertificates) {
    return untrusted_because(kSignatureMalformedProblem);
  }

  std::vector<Certificate> chain;
  chain.reserve(signature->chain.size());
  for (const std::string& entry : signature->chain) {
    auto certificate = decode_certificate(entry);
    if (!certificate) return untrusted_because(kSignatureMalformedProblem);
    chain.push_back(std::move(*certificate));
  }
  // An empty chain goes through the loop without an error, so it needs its own test.
  if (chain.empty()) return untrusted_because(kSignatureMalformedProblem);
  // Only the runnables digest is compared: prose may change under a signature.
  if (!verify_commands_signature(*signature, digest, std::nullopt)) {
    return untrusted_because(kCodeChangedProblem);
  }

  ChainTrustStatus chain_status = chain_trust_status(chain, trusted, now);
  // Set before the chain's verdict is looked at, so the signer is also reported for an untrusted
  // chain.
  status.signer = std::move(chain_status.signer);
  // Without this return, the chain's source would replace "local", or its problem would stand
  // beside a Trusted verdict.
  if (reviewed_here) return status;
  if (chain_status.source) {
    status.state = TrustVerdict::Trusted;
    status.source = trust_source_word(*chain_status.source);
  } else {
    status.problem = chain_status.problem;
  }
  return status;
}

TrustStoreFacts trust_store_facts(TrustState& trust, std::string_view digest, bool judge_signature,
                                  const std::optional<TrustedCert>& own) {
  TrustStoreFacts facts;
  // Held until the facts are filled, because `store` is a reference into the slot that another
  // thread's save could replace.
  std::lock_guard lock(trust.slot.mutex);
  const TrustStore& store = load_trust_store(trust.slot);
  facts.refused = trust.slot.read_refused;
  facts.reviewed_here = has_device_mark(store, digest);
  if (judge_signature) facts.certs = trusted_certs_with_own(store.trusted_certs, own);
  return facts;
}

namespace {

// `refused` is an output: it is filled in only when the store was consulted, and the report is
// then made from an empty store.
RunnablesTrust judge_runnables(TrustState& trust, std::string_view markdown,
                               std::optional<SignedCommands> signature,
                               const OwnCertificate& own_certificate, std::optional<Error>& refused) {
  Runnables runnables = extract_runnables(markdown);
  RunnablesTrust report;
  // Has to run before the vectors are moved into the report below.
  report.has_hidden_chars =
      std::any_of(runnables.commands.begin(), runnables.commands.end(),
                  [](const std::string& command) { return contains_hidden_chars(command); }) ||
      std::any_of(runnables.scripts.begin(), runnables.scripts.end(),
                  [](const RunnableScript& script) { return contains_hidden_chars(script.code); });
  report.digest = std::move(runnables.digest);
  report.commands = std::move(runnables.commands);
  report.scripts = std::move(runnables.scripts);
  // The state is still NoCommands here. The store isn't touched, so a refused read can't turn a
  // document without commands into an error.
  if (report.commands.empty() && report.scripts.empty()) return report;

  std::optional<TrustedCert> own;
  // Asked only when there is a signature to judge, and before trust_store_facts takes the store's
  // lock, so the callback never runs under it.
  if (signature) own = ask_own_certificate(own_certificate);
  const TrustStoreFacts facts = trust_store_facts(trust, report.digest, signature.has_value(), own);
  refused = facts.refused;
  const DocumentTrustStatus status = document_trust_status(
      report.digest, signature, facts.reviewed_here, facts.certs, unix_now_seconds());
  report.state = status.state;
  report.source = owned(status.source);
  report.signer = status.signer;
  report.reason = owned(status.problem);
  return report;
}

}  // namespace

RunnablesTrust runnables_trust_check(TrustState& trust, std::string_view markdown,
                                     std::optional<SignedCommands> signature,
                                     const OwnCertificate& own_certificate) {
  std::optional<Error> refused;
  return judge_runnables(trust, markdown, std::move(signature), own_certificate, refused);
}

Result<RunnablesTrust> runnables_trust_check_said(TrustState& trust, std::string_view markdown,
                                                  std::optional<SignedCommands> signature,
                                                  const OwnCertificate& own_certificate) {
  std::optional<Error> refused;
  RunnablesTrust report = judge_runnables(trust, markdown, std::move(signature), own_certificate, refused);
  if (refused) return std::unexpected(std::move(*refused));
  return report;
}


std::string serialize_runnables_trust(const RunnablesTrust& report) {
  using R = RunnablesTrust;
  static const json::OutFields<RunnableScript> script_fields{
      .fields = {json::out_field("language", &RunnableScript::language),
                 json::out_field("code", &RunnableScript::code)},
  };
  // The order of this list is the key order of the output. `scripts` writes its elements with
  // script_fields, so that table is built first.
  static const json::OutFields<R> fields{
      .fields = {json::out_field("state", &R::state), json::out_field("source", &R::source),
                 json::out_field("signer", &R::signer), json::out_field("reason", &R::reason),
                 json::out_field("digest", &R::digest), json::out_field("commands", &R::commands),
                 json::out_field("scripts", &R::scripts, script_fields),
                 json::out_field("has_hidden_chars", &R::has_hidden_chars)},
  };
  return json::record_text(report, fields);
}

}  // namespace torvane
