// Children reaped in the background. A reaper waits on the child's pidfd on the I/O loop; a
// child still running when the reapers stop is left to init, so that a long-lived child (an
// opened file's viewer) cannot hold our exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/io/io_loop.h"
#include "util/error.h"
#include "util/thread_owner.h"

namespace torvane {

inline constexpr std::chrono::milliseconds kReapStep{50};

class Reapers {
 public:
  explicit Reapers(IoLoop& io) : io_(io) {}
  ~Reapers() { stop(); }
  Reapers(const Reapers&) = delete;
  Reapers& operator=(const Reapers&) = delete;

  // Once `pidfd` is readable (the child ended), `reap` collects its status. `pidfd` must stay
  // open while `reap` lives: `reap` owns whatever holds it.
  Result<void> reap_in_background(int pidfd, std::move_only_function<void()> reap);
  // For a child without a pidfd (a kernel that gives none): a thread of its own looks every
  // kReapStep whether `pid` has ended, without reaping it, and then runs `reap`. The stop ends
  // the looking at once and leaves the child to init.
  Result<void> reap_pid_in_background(pid_t pid, std::move_only_function<void()> reap);

  // Drops the waiting reapers (releasing what they hold) and stops the blocking ones (bounded);
  // on the final exit path, and at the owner's end. Later reapers fail.
  void stop();

 private:
  IoLoop& io_;
  std::mutex mutex_;
  bool stopped_ = false;                                   // under mutex_
  std::uint64_t next_id_ = 0;                              // under mutex_
  std::map<std::uint64_t, std::unique_ptr<FdWatch>> waiting_;  // under mutex_
  ThreadOwner blocking_{"child reaper"};
};

}  // namespace torvane
