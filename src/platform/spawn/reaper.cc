#include "platform/spawn/reaper.h"

#include <poll.h>

#include <cerrno>

#include "util/thread_owner.h"

namespace torvane {
namespace {

// How often a waiting reaper looks at its stop token.
constexpr int kStopCheckMs = 100;

ThreadOwner& reapers() {
  static ThreadOwner owner("child reaper");
  return owner;
}

}  // namespace

Result<void> reap_in_background(int pidfd, std::move_only_function<void()> reap) {
  return reapers().start([pidfd, reap = std::move(reap)](std::stop_token stop) mutable {
    if (pidfd < 0) {
      reap();
      return;
    }
    while (!stop.stop_requested()) {
      pollfd ended{pidfd, POLLIN, 0};
      const int got = ::poll(&ended, 1, kStopCheckMs);
      if (got > 0 || (got < 0 && errno != EINTR)) {
        reap();
        return;
      }
    }
  });
}

void stop_background_reapers() { reapers().stop(); }

}  // namespace torvane
