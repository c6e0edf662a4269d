// Items handed over in order from any thread and taken by one drainer at a time, which is
// started only when none is running. Once closed, it takes nothing: an item pushed then is
// dropped at once, so that what waits on it (a promise it holds) learns it will never run.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace torvane {

template <class T>
class DrainQueue {
 public:
  // True when no drainer is running: the caller starts one.
  bool push(T item) {
    {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        items_.push_back(std::move(item));
        if (draining_) return false;
        draining_ = true;
        return true;
      }
    }
    // Dropped outside the lock: what it holds may push again as it goes.
    [[maybe_unused]] T dropped(std::move(item));
    return false;
  }

  // Takes nothing from now on; answers what was still waiting, for the caller to drop.
  std::deque<T> close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return std::exchange(items_, {});
  }

  // True when nothing waits and no drainer is at work: whatever was pushed has been taken and
  // the drainer has finished with it.
  bool idle() {
    std::lock_guard lock(mutex_);
    return !draining_ && items_.empty();
  }

  // The next item for the drainer; none once the queue is empty, which ends its turn.
  std::optional<T> next() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      draining_ = false;
      return std::nullopt;
    }
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::deque<T> items_;
  bool draining_ = false;
  bool closed_ = false;
};

}  // namespace torvane
