// Children reaped in the background. A reaper waits on the child's pidfd on the I/O loop; a
// child still running when the reapers stop is left to init, so that a long-lived child (an
// opened file's viewer) cannot hold our exit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/io/io_loop.h"
#include "util/error.h"
#include "util/thread_owner.h"

namespace torvane {

class Reapers {
 public:
  explicit Reapers(IoLoop& io) : io_(io) {}
  ~Reapers() { stop(); }
  Reapers(const Reapers&) = delete;
  Reapers& operator=(const Reapers&) = delete;

  // Once `pidfd` is readable (the child ended), `reap` collects its status. `pidfd` must stay
  // open while `reap` lives: `reap` owns whatever holds it. Without a pidfd (-1) `reap` runs at
  // once and blocks, on a thread of its own; such a reaper is reported, not waited for, at the
  // stop.
  Result<void> reap_in_background(int pidfd, std::move_only_function<void()> reap);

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
