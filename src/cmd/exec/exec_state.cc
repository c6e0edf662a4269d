#include "cmd/exec/exec_state.h"

#include <vector>

namespace torvane {

void cancel_all_runs(ExecState& state) {
  std::vector<CancelSender> senders;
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
  std::unique_lock lock(mutex);
  tasks_done.wait(lock, [&] { return active_tasks == 0; });
}

}  // namespace torvane
