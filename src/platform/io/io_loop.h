// One I/O thread for the descriptors that wait: a terminal's output, a child's pidfd, the folder
// notifier's inotify instance, and the timers that go with them. Handlers run on that thread one
// at a time, so a handler must not block. Readiness is edge-triggered: a handler reads its
// descriptor without blocking until it would block (Again), or reads a piece and asks to be
// called again (More) so that other descriptors get their turn; either way it may be called when
// nothing is there to read.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "util/error.h"
#include "util/thread_owner.h"
#include "util/unique_fd.h"

namespace torvane {

class IoLoop;

// What a readiness handler wants next.
enum class WatchNext {
  Again,  // the descriptor would block: wait for the next readiness
  More,   // there may be more: call again once the handlers already due have run
  Pause,  // wait no more until `FdWatch::resume`
  End,    // the watch is over: its handler is released and its descriptor closed
};

// A descriptor the loop waits on. Once its destructor returns, the handler is not running and
// never runs again (called from the handler itself, the handler is released when it returns).
class FdWatch {
 public:
  struct Entry;
  explicit FdWatch(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // Waits again after a Pause, calling the handler once first (readiness seen meanwhile is not
  // repeated); from any thread, the handler included.
  void resume();
  // `resume` as a function that may be kept past the watch; called then, it does nothing.
  std::function<void()> resumer() const;

 private:
  std::shared_ptr<Entry> entry_;
};

// What a timer's job wants next: nothing, or to run again after the delay.
using TimerNext = std::optional<std::chrono::milliseconds>;

// A timer on the loop: armed, it runs its job once, and again as the job asks; arming it again
// moves its deadline. The destructor gives the same promise as the watch's.
class LoopTimer {
 public:
  struct Entry;
  explicit LoopTimer(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // Runs the timer's job once `delay` from now, unless armed again first.
  void arm(std::chrono::milliseconds delay);

 private:
  std::shared_ptr<Entry> entry_;
};

class IoLoop {
 public:
  IoLoop();
  // Stops the loop (bounded): every handler and job still held is released.
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Calls `ready` on the loop's thread each time `fd` is readable, hung up or in error, until
  // it answers End, the watch goes or the loop stops. The watch owns `fd` from here on.
  Result<std::unique_ptr<FdWatch>> watch_readable(UniqueFd fd, std::move_only_function<WatchNext()> ready);

  // A timer whose job runs on the loop's thread; it waits until armed.
  Result<std::unique_ptr<LoopTimer>> timer(std::move_only_function<TimerNext()> job);

  // Ends the loop's thread (bounded) and releases every handler and job. Later watches and
  // timers fail. Called again, it does nothing.
  void stop();

  // Watches and timers not yet ended.
  std::size_t live() const;

  struct Context;

 private:
  std::shared_ptr<Context> context_;
  ThreadOwner thread_{"I/O loop"};
};

}  // namespace torvane
