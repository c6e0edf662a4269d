// The wall clock and file times as seconds and milliseconds since 1970, read straight from
// clock_gettime and stat: no count of nanoseconds since 1970 stands between, since one passes
// the range of 64 bits on 2262-04-11, and every date the program writes or compares reaches
// the year 9999.
#pragma once

#include <compare>
#include <cstdint>

struct timespec;

namespace torvane {

// An instant: whole seconds since 1970 (negative before) and the nanoseconds past them.
struct WallTime {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
  friend auto operator<=>(const WallTime&, const WallTime&) = default;

  std::int64_t milliseconds() const { return seconds * 1000 + nanoseconds / 1'000'000; }
  // `delta` seconds later (earlier when negative).
  WallTime plus_seconds(std::int64_t delta) const { return WallTime{seconds + delta, nanoseconds}; }
};

// The wall clock now (CLOCK_REALTIME).
WallTime wall_now();
// The same in whole seconds and in milliseconds since 1970.
std::int64_t wall_seconds();
std::int64_t wall_milliseconds();
// A file time as stat gives it (st_mtim, st_ctim).
WallTime wall_time_of(const struct timespec& time);

}  // namespace torvane
