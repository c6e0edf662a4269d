// What the driver's {"wait": EVENT} lines wait for: a count of each event emitted and not yet
// waited for, so a wait that comes after its event still sees it, once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace torvane::driver {

class EventLedger {
 public:
  void seen(const std::string& name);
  // True once `name` has been seen since the last wait that took it; false when `timeout`
  // passes first.
  bool wait(const std::string& name, std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
};

}  // namespace torvane::driver
