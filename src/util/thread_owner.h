// Threads with an owner that joins them. Each thread gets a stop token; a thread that has ended
// is joined when the next one starts, and stopping asks every thread to stop and joins each that
// ends within a bound. One that does not end in time is named on standard error and left to the
// process's exit, so that a stuck call cannot hold the exit for ever: the owner keeps its handle,
// joins it at its own end if it has ended by then, and else lets the handle go unjoined. A body
// that blocks must end on its token: a `std::stop_callback` that wakes what it waits on (an
// eventfd, a socket's shutdown, a condition variable), so that a stop never waits out the bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"

namespace torvane {

inline constexpr std::chrono::milliseconds kThreadStopBound{2000};

class ThreadOwner {
 public:
  explicit ThreadOwner(std::string name, std::chrono::milliseconds stop_bound = kThreadStopBound);
  ~ThreadOwner();
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;

  // What a starter sets up on a thread it starts (its processor, say), given its handle on the
  // starting thread before `start` returns.
  using StartHook = std::move_only_function<void(std::thread::native_handle_type)>;

  // Runs `body` on a thread of its own. Fails when the thread cannot start or the owner has
  // stopped. What the body throws is reported on standard error and ends only its thread.
  Result<void> start(std::move_only_function<void(std::stop_token)> body, StartHook on_start = nullptr);

  // Asks every thread to stop, joins those that end within the bound and reports the rest;
  // answers how many it left running. Later starts fail. Called again, it does nothing.
  std::size_t stop();

  // Threads started and not yet ended.
  std::size_t running() const;

  // How many threads, of every owner in the process, a stop has left past its bound so far:
  // what a test of an owner's stop checks stays unchanged.
  static std::size_t missed_bounds();

 private:
  // What a thread touches as it ends; shared, so that an abandoned thread outlives its owner safely.
  struct Ended {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint64_t> ids;
  };
  // A plain thread beside its stop source rather than a jthread: a handle let go unjoined must
  // hold nothing on the heap, and a jthread's handle holds its stop state.
  struct Running {
    std::thread thread;
    std::stop_source stop;
  };

  void join_ended(std::unique_lock<std::mutex>& held);

  const std::string name_;
  const std::chrono::milliseconds stop_bound_;
  std::shared_ptr<Ended> ended_ = std::make_shared<Ended>();
  // Guarded by ended_->mutex.
  std::map<std::uint64_t, Running> threads_;
  // Threads that did not stop within the bound, by id; guarded by ended_->mutex.
  std::map<std::uint64_t, std::thread> late_;
  std::uint64_t next_id_ = 0;
  bool stopped_ = false;
};

}  // namespace torvane
