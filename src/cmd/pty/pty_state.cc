/*
 * Looks up a session by id under the state's lock, and lowers a count of unacknowledged bytes,
 * stopping at 0, before waking the waiters on the flow.
 */
#include "cmd/pty/pty_state.h"

namespace torvane {

std::shared_ptr<PtySession> find_pty_session(PtyState& state, std::string_view id) {
  std::lock_guard lock(state.mutex);
  auto it = state.sessions.find(id);
  return it == state.sessions.end() ? nullptr : it->second;
}

void acknowledge_pty_output(PtyShared& shared, std::uint64_t bytes) {
  {
    std::lock_guard lock(shared.flow);
    shared.unacknowledged = bytes >= shared.unacknowledged ? 0 : shared.unacknowledged - bytes;
  }
  shared.flow_changed.notify_all();
}

}  // namespace torvane
