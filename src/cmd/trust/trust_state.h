// The trust area's state, one per application: the loaded trust store, the lock that makes a
// change from its snapshot to its save one step, and the one-time grants of the run gate. Two
// applications in one process share none of it.
//
// Locks: `write_lock` is always taken before `slot.mutex`, never the other way round;
// `allow_once.mutex` is held alone, never together with either.
#pragma once

#include <mutex>

#include "cmd/trust/run_gate.h"
#include "cmd/trust/trust_store.h"

namespace torvane {

struct TrustState {
  explicit TrustState(DataFolder folder) : slot(std::move(folder)) {}

  std::mutex write_lock;
  TrustStoreSlot slot;
  AllowOnceGrants allow_once;
};

}  // namespace torvane
