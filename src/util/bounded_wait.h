// The one way a thread waits for another: on a condition until it holds, a stop is asked or a
// deadline passes, and on a future within a bound. Every such wait names what ends it, so none
// outlasts its owner's stop or its caller's patience (scripts/check-layers.sh refuses a bare
// condition wait, a future's get and an endless poll elsewhere).
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>

namespace torvane {

enum class WaitEnd { Ready, Stopped, TimedOut };

// Waits on `changed` (notified by whoever changes what `ready` reads, under `lock`'s mutex)
// until `ready()` holds, a stop is asked through `stop`, or `deadline` passes when there is one.
// `ready` is checked first, so a condition that holds already is Ready even once stopped.
template <class Ready>
WaitEnd wait_until_ready(std::condition_variable_any& changed, std::unique_lock<std::mutex>& lock, const std::stop_token& stop,
                         std::optional<std::chrono::steady_clock::time_point> deadline, Ready ready) {
  const bool held = deadline ? changed.wait_until(lock, stop, *deadline, ready) : changed.wait(lock, stop, ready);
  if (held) return WaitEnd::Ready;
  return stop.stop_requested() ? WaitEnd::Stopped : WaitEnd::TimedOut;
}

// The future's value once it is there within `bound`; none when the bound passes first or the
// promise was dropped unset.
template <class T>
std::optional<T> value_within(std::future<T>& future, std::chrono::milliseconds bound) {
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace torvane
