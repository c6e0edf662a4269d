#include "platform/spawn/reaper.h"

#include <poll.h>

#include <cerrno>

namespace torvane {
namespace {

// How often a waiting reaper looks at its stop token.
constexpr int kStopCheckMs = 100;

}  // namespace

Result<void> Reapers::reap_in_background(int pidfd, std::move_only_function<void()> reap) {
  return owner_.start([pidfd, reap = std::move(reap)](std::stop_token stop) mutable {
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

}  // namespace torvane
