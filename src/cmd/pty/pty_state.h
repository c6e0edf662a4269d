// The terminal sessions of the process, by id. The sessions themselves belong to the terminal
// module; what the dispatcher needs here is to find one and credit its output flow.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace torvane {

// The flow of one terminal's output channel: bytes sent but not yet acknowledged by the page.
struct PtyShared {
  std::mutex flow;
  std::condition_variable flow_changed;
  std::uint64_t unacknowledged = 0;
};

// Unacknowledged bytes at which the pump stops sending.
inline constexpr std::uint64_t PTY_FLOW_WINDOW = 262'144;

struct PtySession {
  std::shared_ptr<PtyShared> shared = std::make_shared<PtyShared>();
};

struct PtyState {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PtySession>, std::less<>> sessions;
};

std::shared_ptr<PtySession> find_pty_session(PtyState& state, std::string_view id);

// Lowers the unacknowledged count by `bytes`, never below 0, and wakes the pump.
void acknowledge_pty_output(PtyShared& shared, std::uint64_t bytes);

}  // namespace torvane
