#include "platform/shell/gtk/drain_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace torvane {
namespace {

// One drainer at a time: only the push that finds none running starts one, and the drainer's
// turn ends when it finds the queue empty.
TEST(DrainQueue, OnePushStartsADrainerThatTakesEverythingInOrder) {
  DrainQueue<std::string> queue;
  EXPECT_TRUE(queue.push("a"));
  EXPECT_FALSE(queue.push("b"));
  EXPECT_EQ(queue.next(), "a");
  EXPECT_FALSE(queue.push("c"));
  EXPECT_EQ(queue.next(), "b");
  EXPECT_EQ(queue.next(), "c");
  EXPECT_EQ(queue.next(), std::nullopt);
  EXPECT_TRUE(queue.push("d"));
  EXPECT_EQ(queue.next(), "d");
}

// Idle only once the drainer has come back for more and found nothing: an item taken but still
// being worked on keeps the queue busy.
TEST(DrainQueue, IsIdleOnlyAfterTheDrainerFindsItEmpty) {
  DrainQueue<std::string> queue;
  EXPECT_TRUE(queue.idle());
  EXPECT_TRUE(queue.push("a"));
  EXPECT_FALSE(queue.idle());
  EXPECT_EQ(queue.next(), "a");
  EXPECT_FALSE(queue.idle());
  EXPECT_EQ(queue.next(), std::nullopt);
  EXPECT_TRUE(queue.idle());
}

}  // namespace
}  // namespace torvane
