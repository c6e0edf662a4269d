// The runs started by `exec_stream`, by id, each with its cancel signal, and the scope through
// which a run's task holds its entry and its place among the state's tasks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "cmd/exec/task_group.h"
#include "lib/run/run_process.h"
#include "util/error.h"

namespace torvane {

struct ExecRun {
  std::optional<SignalSender> cancel;
  std::uint64_t sequence = 0;
};

inline constexpr std::size_t kMaxExecRuns = 16;

struct ExecState {
  ExecState() = default;
  ExecState(const ExecState&) = delete;
  ExecState& operator=(const ExecState&) = delete;
  // Run tasks reach this state until they end: cancel them all and wait for the last one,
  // within the group's bound. The run time drains before this state goes (the application
  // declares it last), so a task left past the bound has ended the process by then; one still
  // here after the bound ends it now, as it would touch this state once freed.
  ~ExecState();

  std::mutex mutex;
  std::map<std::string, ExecRun, std::less<>> runs;  // guarded by `mutex`
  std::uint64_t sequence = 0;                         // guarded by `mutex`
  TaskGroup tasks{"exec run"};
};

// One run's registration: its entry under its id and its place among the state's tasks. The
// entry goes (when it is still this run's) at `leave_entry` or at the latest with the scope,
// and the place after it, whichever way the run's task ends or is dropped unrun.
class ExecRunScope {
 public:
  // Registers a run under `id` and hands back the receiver of its cancel signal. Errors:
  // "execution '{id}' is already running", "16 commands are already running; stop one first".
  static Result<ExecRunScope> enter(ExecState& state, std::string id, SignalReceiver& cancel);

  ExecRunScope(ExecRunScope&& other) noexcept;
  ExecRunScope& operator=(ExecRunScope&&) = delete;
  ExecRunScope(const ExecRunScope&) = delete;
  ~ExecRunScope() { leave_entry(); }

  const std::string& id() const { return id_; }
  // Erases the entry now, so the id and the slot are free before the run reports its end.
  void leave_entry() noexcept;

 private:
  ExecRunScope(ExecState& state, std::string id, std::uint64_t sequence, TaskGroup::Member member)
      : state_(&state), id_(std::move(id)), sequence_(sequence), member_(std::move(member)) {}

  ExecState* state_;  // none once the entry has gone
  std::string id_;
  std::uint64_t sequence_;
  TaskGroup::Member member_;  // leaves after the entry is erased (members go after the body)
};

// The final exit: every run's cancel sender is taken out and fired; the entries stay.
void cancel_all_runs(ExecState& state);

}  // namespace torvane
