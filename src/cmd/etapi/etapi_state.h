// The agent interface's state: the running server's stop slot, which the server's threads share,
// and the owner of those threads.
#pragma once

#include <memory>

#include "cmd/etapi/etapi_slot.h"
#include "util/thread_owner.h"

namespace torvane {

struct EtapiState {
  std::shared_ptr<EtapiStopSlot> stop_slot = std::make_shared<EtapiStopSlot>();
  // Its stop fires the slot of each server still running; declared last, so stopped first.
  ThreadOwner server_threads{"agent server"};
};

}  // namespace torvane
