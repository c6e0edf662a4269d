// The runs started by `exec_stream`, by id, each with its cancel signal.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/stop_signal.h"

namespace torvane {

struct ExecRun {
  std::optional<StopSender> cancel;
  std::uint64_t sequence = 0;
};

inline constexpr std::size_t MAX_EXEC_RUNS = 16;

struct ExecState {
  std::mutex mutex;
  std::map<std::string, ExecRun, std::less<>> runs;
  std::uint64_t sequence = 0;
};

// The final exit: every run's cancel sender is taken out and fired; the entries stay.
void cancel_all_runs(ExecState& state);

}  // namespace torvane
