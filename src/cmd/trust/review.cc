/*
 * Reports on a file about to run and hands out one-time grants for code from a file or a document.
 * Both grant paths build a RunRequest, have the run gate's own content check find it in the
 * content, and store a grant only if the digest that check returns equals the one the caller
 * expects. The gate repeats the same check when the token is presented, so unchanged content leads
 * both sides to the same digest.
 */
#include "cmd/trust/review.h"

#include <mutex>
#include <optional>

#include "cmd/trust/runnables.h"
#include "cmd/trust/trust_record.h"
#include "cmd/trust/trust_state.h"
#include "util/unicode.h"

namespace torvane {

namespace {

using ContentCheck = Result<std::string> (*)(const RunRequest&, std::string_view);

Result<std::string> grant_once(AllowOnceGrants& grants, std::string_view content,
                               std::string_view expected_digest, const RunRequest& request,
                               ContentCheck check_content, const GateClock& clock) {
  // Membership first: a request that is not part of the content is reported as such even when
  // the digest is stale too.
  const std::string digest = TV_TRY(check_content(request, content));
  if (digest != expected_digest) return fail(std::string(kCommandsChangedText));
  // Locked only now, so a long extraction doesn't hold up runs that are taking their grants;
  // add_allow_once_grant relies on this lock.
  std::lock_guard lock(grants.mutex);
  return add_allow_once_grant(grants, digest, request, clock.monotonic());
}

}  // namespace

RunnablesTrust trust_check_file(TrustState& trust, std::string_view content, std::string_view language) {
  std::string text = crlf_to_lf(content);
  RunnablesTrust report;
  // Taken over the LF text, as check_file_code does: "a\r\nb" and "a\nb" give one digest, so a
  // mark found here is also found by the gate.
  report.digest = file_runnable_digest(text);
  report.has_hidden_chars = contains_hidden_chars(text);
  if (trim(text).empty()) return report;
  const bool reviewed = trust_store_facts(trust, report.digest, false, std::nullopt).reviewed_here;
  // `text` is moved away here, so the digest, the hidden character test and the blank test have to
  // come before.
  report.scripts.push_back(RunnableScript{std::string(language), std::move(text)});
  if (reviewed) {
    report.state = TrustVerdict::Trusted;
    report.source = "local";
  } else {
    report.state = TrustVerdict::Untrusted;
    report.reason = std::string(kFileNotTrustedReason);
  }
  return report;
}

Result<std::string> trust_allow_once(TrustState& trust, std::string_view content,
                                     std::string_view expected_digest, std::string_view cmd,
                                     const std::optional<std::string>& script,
                                     const GateClock& clock) {
  const RunRequest request = TV_TRY(build_run_request(cmd, script));
  return grant_once(trust.allow_once, content, expected_digest, request, check_document_command, clock);
}

Result<std::string> trust_allow_once_file(TrustState& trust, std::string_view content,
                                          std::string_view expected_digest, std::string_view cmd,
                                          const std::string& script, const GateClock& clock) {
  const RunRequest request = TV_TRY(build_run_request(cmd, script));
  return grant_once(trust.allow_once, content, expected_digest, request, check_file_code, clock);
}

}  // namespace torvane
