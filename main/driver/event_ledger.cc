/*
 * Keeps one count per event name under a mutex: seen() adds one, and a wait() that succeeds takes
 * one back, so none goes negative.
 */
#include "main/driver/event_ledger.h"

namespace torvane::driver {

void EventLedger::seen(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    ++counts_[name];
  }
  changed_.notify_all();
}

bool EventLedger::wait(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return counts_[name] > 0; })) return false;
  --counts_[name];
  return true;
}

}  // namespace torvane::driver
