// The agent interface's state: the running server's stop slot, which the server's threads share.
#pragma once

#include <memory>

#include "cmd/etapi/etapi_slot.h"

namespace torvane {

struct EtapiState {
  std::shared_ptr<EtapiStopSlot> stop_slot = std::make_shared<EtapiStopSlot>();
};

}  // namespace torvane
