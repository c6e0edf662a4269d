// Children reaped in the background, on threads one owner joins. A reaper waits on the child's
// pidfd; a child still running when the owner stops is left to init, so that a long-lived child
// (an opened file's viewer) cannot hold our exit.
#pragma once

#include <functional>

#include "util/error.h"
#include "util/thread_owner.h"

namespace torvane {

class Reapers {
 public:
  Reapers() = default;
  Reapers(const Reapers&) = delete;
  Reapers& operator=(const Reapers&) = delete;

  // Once `pidfd` is readable (the child ended), `reap` collects its status. `pidfd` must stay
  // open while `reap` lives: `reap` owns whatever holds it. Without a pidfd (-1) `reap` runs at
  // once and blocks; such a reaper is reported, not waited for, at the stop.
  Result<void> reap_in_background(int pidfd, std::move_only_function<void()> reap);

  // Stops the reapers (bounded); on the final exit path, and at the owner's end.
  void stop() { owner_.stop(); }

 private:
  ThreadOwner owner_{"child reaper"};
};

}  // namespace torvane
