#include "platform/spawn/reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>

namespace torvane {

Result<void> Reapers::reap_in_background(int pidfd, std::move_only_function<void()> reap) {
  if (pidfd < 0) return fail_os(EBADF);
  // The loop owns a descriptor of its own; `reap` closes the caller's.
  UniqueFd watched(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
  if (!watched) return fail_os(errno);
  std::lock_guard lock(mutex_);
  if (stopped_) return fail("child reapers are stopped");
  const std::uint64_t id = ++next_id_;
  // The pidfd is readable once the child has ended; before that `reap` would block the loop.
  const int ended_fd = watched.get();
  auto watch = TV_TRY(io_.watch_readable(std::move(watched), [this, id, ended_fd, reap = std::move(reap)]() mutable {
    pollfd ended{ended_fd, POLLIN, 0};
    const int got = ::poll(&ended, 1, 0);
    if (got == 0) return WatchNext::Again;
    if (got < 0 && errno == EINTR) return WatchNext::More;
    reap();
    std::unique_ptr<FdWatch> own;
    {
      std::lock_guard held(mutex_);
      if (auto found = waiting_.find(id); found != waiting_.end()) {
        own = std::move(found->second);
        waiting_.erase(found);
      }
    }
    return WatchNext::End;
  }));
  waiting_.emplace(id, std::move(watch));
  return {};
}

Result<void> Reapers::reap_pid_in_background(pid_t pid, std::move_only_function<void()> reap) {
  return blocking_.start([pid, reap = std::move(reap)](std::stop_token stop) mutable {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    for (;;) {
      siginfo_t info{};
      const int got = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (got != 0 && errno != EINTR) return;  // not ours to wait for, or gone already
      if (got == 0 && info.si_pid != 0) break;
      // Woken by the stop, which ends the looking.
      (void)woken.wait_for(lock, stop, kReapStep, [] { return false; });
      if (stop.stop_requested()) return;
    }
    reap();
  });
}

void Reapers::stop() {
  std::map<std::uint64_t, std::unique_ptr<FdWatch>> waiting;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    waiting.swap(waiting_);
  }
  waiting.clear();  // outside the lock: a reaper that is reaping now finishes first
  blocking_.stop();
}

}  // namespace torvane
