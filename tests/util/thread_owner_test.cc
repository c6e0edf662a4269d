#include "util/thread_owner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include <pthread.h>

#include <gtest/gtest.h>

#include "support/missed_bounds.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// Sleeps until stopped, the way an owned thread is meant to wait.
void wait_for_stop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait(lock, stop, [] { return false; });
}

TEST(ThreadOwner, StopEndsWaitingThreadsAndJoinsThem) {
  std::atomic<int> ended{0};
  ThreadOwner owner("test", 30s);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(owner.start([&](std::stop_token stop) {
      wait_for_stop(stop);
      ++ended;
    }));
  }
  EXPECT_EQ(owner.running(), 3u);
  ::testing::internal::CaptureStderr();
  testing::MissedBounds missed;
  owner.stop();
  EXPECT_EQ(missed.since(), 0u);
  // Joined: every body has returned by the time stop does.
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(owner.running(), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(owner.start([](std::stop_token) {}));
}

TEST(ThreadOwner, AThreadThatIgnoresTheStopIsReportedAndLeft) {
  std::promise<void> release;
  std::promise<void> left;
  auto released = release.get_future().share();
  {
    ThreadOwner owner("stubborn", 50ms);
    ASSERT_TRUE(owner.start([released, &left](std::stop_token) {
      released.wait();
      left.set_value();
    }));
    ::testing::internal::CaptureStderr();
    testing::MissedBounds missed;
    const auto began = std::chrono::steady_clock::now();
    owner.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_EQ(missed.since(), 1u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "torvane: a stubborn thread did not stop within 50 ms; left to the exit\n");
  }
  // The abandoned thread still ends cleanly after its owner is gone.
  release.set_value();
  EXPECT_EQ(left.get_future().wait_for(30s), std::future_status::ready);
}

TEST(ThreadOwner, EndedThreadsAreJoinedAndAThrowIsReported) {
  ThreadOwner owner("worker", 30s);
  std::promise<void> thrown;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(owner.start([&](std::stop_token) {
    struct Done {
      std::promise<void>& p;
      ~Done() { p.set_value(); }
    } done{thrown};
    throw std::runtime_error("boom");
  }));
  ASSERT_EQ(thrown.get_future().wait_for(30s), std::future_status::ready);
  // The ended thread reports its end just after; it is no longer counted once it has.
  for (int i = 0; i < 3000 && owner.running() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(owner.running(), 0u);
  owner.stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "torvane: a worker thread failed: boom\n");
}

// The start hook sets the new thread up from the starting one, with that thread's own handle,
// before `start` returns.
TEST(ThreadOwner, TheStartHookGetsTheNewThreadsHandle) {
  ThreadOwner owner("hooked", 30s);
  std::promise<pthread_t> seen_inside;
  std::optional<pthread_t> hooked;
  ASSERT_TRUE(owner.start([&](std::stop_token) { seen_inside.set_value(::pthread_self()); },
                          [&](std::thread::native_handle_type handle) { hooked = handle; }));
  ASSERT_TRUE(hooked.has_value());
  auto inside = seen_inside.get_future();
  ASSERT_EQ(inside.wait_for(30s), std::future_status::ready);
  EXPECT_NE(::pthread_equal(*hooked, inside.get()), 0);
  owner.stop();
}

}  // namespace
}  // namespace torvane
