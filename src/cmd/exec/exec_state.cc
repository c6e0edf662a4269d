#include "cmd/exec/exec_state.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace torvane {

Result<ExecRunScope> ExecRunScope::enter(ExecState& state, std::string id, SignalReceiver& cancel) {
  std::lock_guard lock(state.mutex);
  if (state.runs.contains(id)) return fail("execution '" + id + "' is already running");
  if (state.runs.size() >= kMaxExecRuns) {
    return fail(std::to_string(kMaxExecRuns) + " commands are already running; stop one first");
  }
  auto [sender, receiver] = make_signal(OnDrop::Silent);
  const std::uint64_t sequence = state.sequence++;
  state.runs.emplace(id, ExecRun{std::move(sender), sequence});
  cancel = std::move(receiver);
  return ExecRunScope(state, std::move(id), sequence, state.tasks.enter());
}

ExecRunScope::ExecRunScope(ExecRunScope&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      id_(std::move(other.id_)),
      sequence_(other.sequence_),
      member_(std::move(other.member_)) {}

void ExecRunScope::leave_entry() noexcept {
  if (!state_) return;
  std::optional<SignalSender> dropped;  // let go outside the lock
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->runs.find(id_); it != state_->runs.end() && it->second.sequence == sequence_) {
      dropped = std::move(it->second.cancel);
      state_->runs.erase(it);
    }
  }
  state_ = nullptr;
}

void cancel_all_runs(ExecState& state) {
  std::vector<SignalSender> senders;
  {
    std::lock_guard lock(state.mutex);
    for (auto& [id, run] : state.runs) {
      if (run.cancel) senders.push_back(std::move(*run.cancel));
      run.cancel.reset();
    }
  }
  for (auto& sender : senders) sender.fire();
}

ExecState::~ExecState() {
  cancel_all_runs(*this);
  // A run task still here holds this state's entries and would touch them once they are freed:
  // past the bound (its count named by the group), the process ends before anything goes.
  if (tasks.wait_all() > 0) {
    std::fputs("torvane: ending now: a run task outlived the exit's bound\n", stderr);
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
}

}  // namespace torvane
