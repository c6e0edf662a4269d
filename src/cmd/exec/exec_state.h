// The runs started by `exec_stream`, by id, each with its cancel signal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "cmd/run/run_process.h"

namespace torvane {

struct ExecRun {
  std::optional<CancelSender> cancel;
  std::uint64_t sequence = 0;
};

inline constexpr std::size_t kMaxExecRuns = 16;

struct ExecState {
  ExecState() = default;
  ExecState(const ExecState&) = delete;
  ExecState& operator=(const ExecState&) = delete;
  // Run tasks reach this state until they end: cancel them all and wait for the last one.
  ~ExecState();

  std::mutex mutex;
  std::map<std::string, ExecRun, std::less<>> runs;
  std::uint64_t sequence = 0;
  std::size_t active_tasks = 0;  // guarded by `mutex`; `tasks_done` tells when it falls
  std::condition_variable tasks_done;
};

// The final exit: every run's cancel sender is taken out and fired; the entries stay.
void cancel_all_runs(ExecState& state);

}  // namespace torvane
