// The stop signal of a running server: it holds a sender exactly while the server runs, so
// "does the server run" is "does the slot hold a sender".
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "util/one_shot_signal.h"

namespace torvane::http {

struct HttpStopSlot {
  mutable std::mutex mutex;
  std::optional<SignalSender> sender;

  bool running() const {
    std::lock_guard lock(mutex);
    return sender.has_value();
  }
  // Takes the sender out and fires it; true when there was one.
  bool stop() {
    std::optional<SignalSender> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(sender);
    }
    if (!taken) return false;
    taken->fire();
    return true;
  }
};

}  // namespace torvane::http
