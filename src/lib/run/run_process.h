// Running one prepared child to its end: its output handed to a handler under a byte cap over
// both streams (and optionally kept), ended by its exit, a time-out or a cancel signal. A
// time-out or cancel ends the child's whole tree, descendants that left its group included.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/run/run_outcome.h"
#include "platform/spawn/child_process.h"
#include "platform/spawn/process_command.h"
#include "util/error.h"
#include "util/one_shot_signal.h"

namespace torvane {

// How long the end of a run waits: after the child's exit, after a KILL, and from TERM to KILL.
inline constexpr std::chrono::milliseconds kRunExitGrace{500};
inline constexpr std::chrono::milliseconds kRunKillWait{5000};
inline constexpr std::chrono::milliseconds kRunTermGrace{1500};

// Blocks the calling thread (a blocking-pool job) until the run is over. The time-out counts
// from the start; the run ends 500 ms after the child's exit even while a process it left
// behind keeps a pipe open. The receiver is released before this returns. The error is the
// system's, from starting the child; the handler is then never called. The child's tree is
// kept in `children` until it ends.
Result<RunOutcome> run_process(ChildProcesses& children, const ProcessCommand& command, std::optional<std::chrono::milliseconds> timeout,
                               std::optional<SignalReceiver> cancel, const OutputHandler& on_output,
                               std::uint64_t cap, bool collect);

// The longest time-out a run keeps: added to the clock's present reading it still fits its
// nanoseconds (about 146 years).
inline constexpr std::chrono::milliseconds kLongestTimeout{
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()).count() / 2};

// "timeoutMs": absent gives 30 s, 0 none, n that many milliseconds; one longer than
// kLongestTimeout is none too (the run could not end by it in any case).
std::optional<std::chrono::milliseconds> run_timeout(std::optional<std::uint64_t> timeout_ms);

}  // namespace torvane
