// Civil (proleptic Gregorian, UTC) dates and times against seconds since 1970-01-01, for the
// time fields of certificates, PDF dates and what we write into them.
#pragma once

#include <cstdint>
#include <optional>

namespace torvane {

struct CivilTime {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// Seconds since the epoch (negative before it); none when the fields are not a real date and
// time (a 30 February, hour 24, second 60).
std::optional<std::int64_t> epoch_seconds_of(const CivilTime& time);

// The civil time of a count of seconds since the epoch.
CivilTime civil_time_of(std::int64_t epoch_seconds);

}  // namespace torvane
