// Process-wide flags of the window life and of start-up; any thread may read them. There is one
// set per process, `process_flags()`; command bodies reach it as `core.flags`.
#pragma once

#include <atomic>

namespace torvane {

struct AppFlags {
  std::atomic<bool> quitting{false};
  std::atomic<bool> close_pending{false};
  std::atomic<bool> close_acked{false};
  std::atomic<bool> tray_ready{false};
  // Set once, as the first step of start-up, before any other thread exists.
  std::atomic<bool> existing_install{false};
  // Set by each settings load that decodes a record: true when the file referred to a stored
  // token that could not be read. Start-up reads it so as not to replace an unreadable token.
  std::atomic<bool> token_keyring_failed{false};
};

// Atomics only: nothing here is torn down while a detached thread may still read it.
inline AppFlags& process_flags() {
  static AppFlags flags;
  return flags;
}

}  // namespace torvane
