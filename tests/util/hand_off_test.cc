// The hand-over with a deadline: the value arrives across threads, a waiter that gives up
// makes every later put fail, and only the first put counts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "util/hand_off.h"

namespace torvane {
namespace {

using Clock = std::chrono::steady_clock;

TEST(HandOff, HandsTheValueToTheWaiter) {
  HandOff<std::string> shot;
  std::thread writer([&] {
    std::string value = "answer";
    EXPECT_TRUE(shot.put(value));
  });
  EXPECT_EQ(shot.take_until(Clock::now() + std::chrono::seconds(30)), "answer");
  writer.join();
  std::string late = "second";
  EXPECT_FALSE(shot.put(late));
  EXPECT_EQ(late, "second");  // a refused value stays with its writer
}

TEST(HandOff, AWaiterThatGaveUpRefusesTheLateValue) {
  HandOff<std::string> shot;
  EXPECT_EQ(shot.take_until(Clock::now() + std::chrono::milliseconds(1)), std::nullopt);
  bool accepted_step_ran = false;
  std::string late = "late";
  EXPECT_FALSE(shot.put(late, [&] { accepted_step_ran = true; }));
  EXPECT_FALSE(accepted_step_ran);
  EXPECT_EQ(late, "late");
}

}  // namespace
}  // namespace torvane
