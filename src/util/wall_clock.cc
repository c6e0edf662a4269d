/*
 * Narrows timespec values to WallTime; both scalar clocks go through wall_now, so they jump when
 * the system time is set.
 */
#include "util/wall_clock.h"

#include <time.h>

namespace torvane {

WallTime wall_time_of(const struct timespec& time) {
  // Nanoseconds stay below 1'000'000'000, which fits 32 bits.
  return WallTime{static_cast<std::int64_t>(time.tv_sec), static_cast<std::int32_t>(time.tv_nsec)};
}

WallTime wall_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return wall_time_of(now);
}

std::int64_t wall_seconds() { return wall_now().seconds; }

std::int64_t wall_milliseconds() { return wall_now().milliseconds(); }

}  // namespace torvane
