#include "cmd/exec/exec_state.h"

#include <vector>

namespace torvane {

void cancel_all_runs(ExecState& state) {
  std::vector<StopSender> senders;
  {
    std::lock_guard lock(state.mutex);
    for (auto& [id, run] : state.runs) {
      if (run.cancel) senders.push_back(std::move(*run.cancel));
      run.cancel.reset();
    }
  }
  // Fired outside the lock: a run's stop callback may look at the map.
  for (auto& sender : senders) sender.fire();
}

}  // namespace torvane
