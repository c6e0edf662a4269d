// A value handed once from one thread to another that waits for it with a deadline. A waiter
// that gives up marks the value abandoned, so a late writer learns from `put` that nobody will
// take it (and can wipe or undo what it made).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace torvane {

template <class T>
class HandOff {
 public:
  // Moves `value` in and wakes the waiter, after running `on_accept` under the same lock; false
  // (with `value` and `on_accept` untouched) when a value was put already or the waiter gave up.
  template <class F>
  bool put(T& value, F&& on_accept) {
    std::lock_guard lock(mutex_);
    if (value_ || abandoned_) return false;
    on_accept();
    value_.emplace(std::move(value));
    ready_.notify_all();
    return true;
  }
  bool put(T& value) {
    return put(value, [] {});
  }
  bool put(T&& value) { return put(value); }
  template <class F>
  bool put(T&& value, F&& on_accept) {
    return put(value, std::forward<F>(on_accept));
  }

  // The value, or none when the deadline passed first (the value is then abandoned for good).
  std::optional<T> take_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return value_.has_value(); })) {
      abandoned_ = true;
      return std::nullopt;
    }
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
  bool abandoned_ = false;
};

}  // namespace torvane
