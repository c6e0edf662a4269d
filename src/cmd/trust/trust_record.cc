/*
 * Recomputes the digest of the submitted content, compares it with the digest the caller reviewed,
 * and adds a device mark through change_trust_store. The mark is made from the recomputed digest,
 * so it stands for the content itself and not for the caller's claim.
 */
#include "cmd/trust/trust_record.h"

#include <string>

#include "cmd/trust/runnables.h"
#include "cmd/trust/trust_state.h"

namespace torvane {

namespace {

// A mark already present makes add_device_mark answer false, and change_trust_store then skips the
// save.
Result<void> record_device_mark(TrustState& trust, std::string_view digest) {
  return change_trust_store(trust, [&](TrustStore& store) { return add_device_mark(store, digest); });
}

}  // namespace

Result<void> trust_record_body(TrustState& trust, std::string_view content,
                               std::optional<std::string_view> expected_digest) {
  const Runnables runnables = extract_runnables(content);
  if (expected_digest && *expected_digest != runnables.digest) {
    return fail(std::string(kCommandsChangedText));
  }
  // Comes after the digest check, so content whose commands were all removed during the review
  // still reports the mismatch.
  if (runnables.commands.empty() && runnables.scripts.empty()) return {};
  return record_device_mark(trust, runnables.digest);
}

Result<void> trust_record_file(TrustState& trust, std::string_view content, std::string_view expected_digest) {
  const std::string digest = file_runnable_digest(content);
  if (expected_digest != digest) return fail(std::string(kCommandsChangedText));
  return record_device_mark(trust, digest);
}

}  // namespace torvane
