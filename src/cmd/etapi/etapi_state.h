// The agent interface's state: the running server's stop slot, which the server's threads share,
// the outlet their events go through, and the owner of those threads.
#pragma once

#include <memory>

#include "core/shell_outlet.h"
#include "lib/http/stop_slot.h"
#include "util/thread_owner.h"

namespace torvane {

struct EtapiState {
  // A server thread left running past its owner's bound emits nothing once this goes.
  ~EtapiState() {
    server_threads.stop();
    events->close();
  }

  std::shared_ptr<http::HttpStopSlot> stop_slot = std::make_shared<http::HttpStopSlot>();
  std::shared_ptr<ShellOutlet> events = std::make_shared<ShellOutlet>();
  // Its stop fires the slot of each server still running and cuts their requests off within
  // its bound; declared last, so stopped first.
  ThreadOwner server_threads{"agent server"};
};

}  // namespace torvane
