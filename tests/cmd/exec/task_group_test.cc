/*
 * Checks that a TaskGroup counts a member for as long as its Member object lives, and that
 * wait_all returns the number left once the group is empty or its time bound is over.
 */
#include "cmd/exec/task_group.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>

namespace torvane {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, AMemberLeavesOnEveryWayOut) {
  TaskGroup group("test");
  {
    TaskGroup::Member held = group.enter();
    TaskGroup::Member moved = std::move(held);
    // Both objects are alive here, yet one member counts: the move hands the membership over.
    EXPECT_EQ(group.members(), 1u);
  }
  EXPECT_EQ(group.members(), 0u);
  try {
    TaskGroup::Member member = group.enter();
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(group.members(), 0u);
  EXPECT_EQ(group.wait_all(), 0u);
}

TEST(TaskGroup, TheWaitEndsAtItsBoundAndSaysWhatIsLeft) {
  TaskGroup group("stuck", 50ms);
  std::optional<TaskGroup::Member> stuck = group.enter();
  EXPECT_EQ(group.wait_all(), 1u);
  // A member that leaves while the wait runs ends it.
  std::thread leaving([&] {
    std::this_thread::sleep_for(10ms);
    stuck.reset();
  });
  TaskGroup patient("patient", 60s);
  std::optional<TaskGroup::Member> other = patient.enter();
  std::thread other_leaving([&] { other.reset(); });
  // The bound is 60 s, so an answer of 0 comes from the member's leaving.
  EXPECT_EQ(patient.wait_all(), 0u);
  leaving.join();
  other_leaving.join();
  EXPECT_EQ(group.members(), 0u);
}

}  // namespace
}  // namespace torvane
