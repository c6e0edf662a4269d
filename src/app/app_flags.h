// Process-wide flags of the window life and of start-up; any thread may read them.
#pragma once

#include <atomic>

namespace torvane {

inline std::atomic<bool> QUITTING{false};
inline std::atomic<bool> CLOSE_PENDING{false};
inline std::atomic<bool> CLOSE_ACKED{false};
inline std::atomic<bool> TRAY_READY{false};
// Set once, as the first step of start-up, before any other thread exists.
inline std::atomic<bool> EXISTING_INSTALL{false};

}  // namespace torvane
