// Whether this device trusts a document's runnable content, as readers that cannot grant
// trust see it (the agent interface): the runnables, their digest and the review state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/trust/runnables.h"

namespace torvane {

enum class RunnablesState { NoCommands, Trusted, Untrusted };

struct RunnablesTrust {
  RunnablesState state = RunnablesState::NoCommands;
  std::vector<std::string> commands;
  std::vector<RunnableScript> scripts;
  std::string digest;
  bool has_hidden_chars = false;
};

// Without runnables the trust store is not consulted; otherwise it is loaded under its lock
// and the state is Trusted exactly when this device's review mark of the digest is there.
// Nothing is recorded or granted.
RunnablesTrust runnables_trust_check(std::string_view document);

}  // namespace torvane
