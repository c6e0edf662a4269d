#include "cmd/trust/review.h"

#include <mutex>

#include "cmd/trust/runnables.h"
#include "cmd/trust/trust_record.h"
#include "cmd/trust/trust_store.h"
#include "util/unicode.h"

namespace torvane {

namespace {

using ContentCheck = Result<std::string> (*)(const RunRequest&, std::string_view);

Result<std::string> grant_once(std::string_view content, std::string_view expected_digest,
                               const RunRequest& request, ContentCheck check_content,
                               const GateClock& clock) {
  // Membership first: a request that is not part of the content is reported as such even when
  // the digest is stale too.
  const std::string digest = TV_TRY(check_content(request, content));
  if (digest != expected_digest) return fail(std::string(kCommandsChangedText));
  std::lock_guard lock(ALLOW_ONCE_GRANTS.mutex);
  return add_allow_once_grant(ALLOW_ONCE_GRANTS, digest, request, clock.monotonic());
}

}  // namespace

RunnablesTrust trust_check_file(std::string_view content, std::string_view language) {
  std::string text = crlf_to_lf(content);
  RunnablesTrust report;
  report.digest = file_runnable_digest(text);
  report.has_hidden_chars = contains_hidden_chars(text);
  if (trim(text).empty()) return report;
  bool reviewed = false;
  {
    std::lock_guard lock(TRUST_STORE.mutex);
    reviewed = has_device_mark(load_trust_store(TRUST_STORE), report.digest);
  }
  report.scripts.push_back(RunnableScript{std::string(language), std::move(text)});
  if (reviewed) {
    report.state = TrustState::Trusted;
    report.source = "local";
  } else {
    report.state = TrustState::Untrusted;
    report.reason = std::string(kFileNotTrustedReason);
  }
  return report;
}

Result<std::string> trust_allow_once(std::string_view content, std::string_view expected_digest,
                                     std::string_view cmd, const std::optional<std::string>& script,
                                     const GateClock& clock) {
  const RunRequest request = TV_TRY(build_run_request(cmd, script));
  return grant_once(content, expected_digest, request, check_document_command, clock);
}

Result<std::string> trust_allow_once_file(std::string_view content,
                                          std::string_view expected_digest, std::string_view cmd,
                                          const std::string& script, const GateClock& clock) {
  const RunRequest request = TV_TRY(build_run_request(cmd, script));
  return grant_once(content, expected_digest, request, check_file_code, clock);
}

}  // namespace torvane
