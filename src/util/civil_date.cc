/*
 * Converts both ways between calendar fields and a signed count of seconds, leaving month lengths
 * and leap years to std::chrono.
 */
#include "util/civil_date.h"

#include <chrono>

namespace torvane {

using namespace std::chrono;

std::optional<std::int64_t> epoch_seconds_of(const CivilTime& time) {
  const year_month_day date{year{time.year}, month{time.month}, day{time.day}};
  // Checked before the sum, since sys_days would carry 30 February 2023 over into 2 March.
  if (!date.ok() || time.hour > 23 || time.minute > 59 || time.second > 59) return std::nullopt;
  const sys_seconds at = sys_days{date} + hours{time.hour} + minutes{time.minute} + seconds{time.second};
  return at.time_since_epoch().count();
}

CivilTime civil_time_of(std::int64_t epoch_seconds) {
  const sys_seconds at{seconds{epoch_seconds}};
  // Rounds down, not towards zero: -1 gives 1969-12-31 with 86399 seconds left, so 23:59:59.
  const sys_days date_days = floor<days>(at);
  const year_month_day date{date_days};
  const hh_mm_ss clock{at - date_days};
  return CivilTime{static_cast<int>(date.year()),
                   static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()),
                   static_cast<unsigned>(clock.hours().count()),
                   static_cast<unsigned>(clock.minutes().count()),
                   static_cast<unsigned>(clock.seconds().count())};
}

}  // namespace torvane
