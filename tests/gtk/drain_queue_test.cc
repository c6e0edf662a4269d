#include "gtk/drain_queue.h"

#include <gtest/gtest.h>

#include <memory>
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

// Closed, the queue hands back what waited and drops what comes later at once: nothing is kept
// for a drainer that will not come.
TEST(DrainQueue, OnceClosedDropsWhatIsPushed) {
  DrainQueue<std::shared_ptr<int>> queue;
  auto waiting = std::make_shared<int>(1);
  auto late = std::make_shared<int>(2);
  const std::weak_ptr<int> late_seen = late;
  EXPECT_TRUE(queue.push(std::move(waiting)));
  const auto left = queue.close();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(*left.front(), 1);
  EXPECT_FALSE(queue.push(std::move(late)));
  EXPECT_TRUE(late_seen.expired());
  EXPECT_EQ(queue.next(), std::nullopt);
}

}  // namespace
}  // namespace torvane
