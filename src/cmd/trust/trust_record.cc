#include "cmd/trust/trust_record.h"

#include <mutex>
#include <string>

#include "cmd/trust/runnables.h"
#include "cmd/trust/trust_store.h"

namespace torvane {

namespace {

Result<void> record_device_mark(std::string_view digest) {
  // Held from the snapshot to the save, so two records cannot lose each other's mark.
  std::lock_guard write_lock(TRUST_WRITE_LOCK);
  TrustStore store = snapshot_trust_store();
  if (!add_device_mark(store, digest)) return {};
  return save_trust_store(store);
}

}  // namespace

Result<void> trust_record_body(std::string_view content,
                               std::optional<std::string_view> expected_digest) {
  const Runnables runnables = extract_runnables(content);
  if (expected_digest && *expected_digest != runnables.digest) {
    return fail(std::string(kCommandsChangedText));
  }
  if (runnables.commands.empty() && runnables.scripts.empty()) return {};
  return record_device_mark(runnables.digest);
}

Result<void> trust_record_file(std::string_view content, std::string_view expected_digest) {
  const std::string digest = file_runnable_digest(content);
  if (expected_digest != digest) return fail(std::string(kCommandsChangedText));
  return record_device_mark(digest);
}

}  // namespace torvane
