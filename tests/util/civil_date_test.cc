/*
 * Checks the conversion between calendar fields and seconds since 1970 in both directions, and
 * that impossible fields give no seconds.
 */
#include "util/civil_date.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

TEST(CivilDate, SecondsAndFieldsAgree) {
  struct Case {
    CivilTime time;
    std::int64_t seconds;
  };
  // Second -1 belongs to the day before, which a division rounding toward zero would miss;
  // 2147483648 is one past the signed 32-bit range.
  const Case cases[] = {
      {{1970, 1, 1, 0, 0, 0}, 0},
      {{1969, 12, 31, 23, 59, 59}, -1},
      {{2000, 2, 29, 12, 0, 0}, 951825600},
      {{2038, 1, 19, 3, 14, 8}, 2147483648},
      {{1950, 1, 1, 0, 0, 0}, -631152000},
      {{9999, 12, 31, 23, 59, 59}, 253402300799},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(epoch_seconds_of(c.time), c.seconds) << c.seconds;
    const CivilTime back = civil_time_of(c.seconds);
    EXPECT_EQ((std::tuple{back.year, back.month, back.day, back.hour, back.minute, back.second}),
              (std::tuple{c.time.year, c.time.month, c.time.day, c.time.hour, c.time.minute, c.time.second}));
  }
}

TEST(CivilDate, FieldsThatAreNoDateAreRefused) {
  // 1900 divides by 100 but not by 400, so it has no 29 February; 2000, below, has one. Hour,
  // minute and second are each tried one past their last value.
  const CivilTime refused[] = {
      {1900, 2, 29}, {2023, 2, 29}, {2024, 4, 31}, {2024, 0, 1}, {2024, 13, 1}, {2024, 1, 0},
      {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, 0, 60, 0}, {2024, 1, 1, 0, 0, 60},
  };
  for (const auto& time : refused) EXPECT_FALSE(epoch_seconds_of(time)) << time.year << "-" << time.month << "-" << time.day;
  EXPECT_TRUE(epoch_seconds_of({2000, 2, 29}));
}

}  // namespace
}  // namespace torvane
