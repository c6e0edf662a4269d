/*
 * Extracts a document's runnables, flags hidden characters in the commands and script code, and
 * looks up their digest in the trust store when there is something to run.
 */
#include "cmd/trust/runnables_trust.h"

#include <mutex>

#include "cmd/trust/trust_store.h"

namespace torvane {

RunnablesTrust runnables_trust_check(std::string_view document) {
  Runnables found = extract_runnables(document);
  RunnablesTrust result;
  result.digest = std::move(found.digest);
  result.commands = std::move(found.commands);
  result.scripts = std::move(found.scripts);
  for (const std::string& command : result.commands) result.has_hidden_chars |= contains_hidden_chars(command);
  for (const RunnableScript& script : result.scripts) result.has_hidden_chars |= contains_hidden_chars(script.code);
  if (result.commands.empty() && result.scripts.empty()) return result;
  // Held until the return: `store` is a reference, so the mark lookup needs the same lock as the
  // loading.
  std::lock_guard guard(TRUST_STORE.mutex);
  const TrustStore& store = load_trust_store(TRUST_STORE);
  result.state = has_device_mark(store, result.digest) ? RunnablesState::Trusted : RunnablesState::Untrusted;
  return result;
}

}  // namespace torvane
