#include "core/runtime.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace torvane {
namespace {

// Every job blocks until all of them run at once: a pool that did not grow would hang here.
TEST(ElasticPool, GrowsSoBlockedJobsNeverStarveEachOther) {
  ElasticPool pool(64, std::chrono::seconds(5));
  constexpr int kJobs = 40;
  std::latch all_running(kJobs);
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      all_running.arrive_and_wait();
      ++finished;
    }));
  }
  all_running.wait();
  while (finished.load() < kJobs) std::this_thread::yield();
  EXPECT_LE(pool.thread_count(), static_cast<std::size_t>(kJobs));
}

// A background pool's threads run below the thread that made the pool; a normal pool's at its
// level. Other threads of the process keep theirs.
TEST(ElasticPool, BackgroundThreadsRunAtALowerPriority) {
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  auto nice_of_a_job = [](ThreadPriority priority) {
    ElasticPool pool(2, std::chrono::seconds(5), priority);
    std::promise<int> seen;
    auto future = seen.get_future();
    EXPECT_TRUE(pool.submit([&] { seen.set_value(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))); }));
    return future.get();
  };
  EXPECT_EQ(nice_of_a_job(ThreadPriority::Background), std::max(own, kBackgroundNice));
  EXPECT_EQ(nice_of_a_job(ThreadPriority::Normal), own);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), own);
}

TEST(ElasticPool, IdleThreadsRetire) {
  ElasticPool pool(8, std::chrono::milliseconds(20));
  std::latch done(1);
  ASSERT_TRUE(pool.submit([&] { done.count_down(); }));
  done.wait();
  while (pool.thread_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A retired pool starts again on the next job.
  std::latch again(1);
  ASSERT_TRUE(pool.submit([&] { again.count_down(); }));
  again.wait();
}

TEST(ElasticPool, AThrowingJobDoesNotStopThePool) {
  ElasticPool pool(1, std::chrono::seconds(5));
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
  std::latch done(1);
  ASSERT_TRUE(pool.submit([&] { done.count_down(); }));
  done.wait();
}

TEST(ElasticPool, DestructionFinishesQueuedWork) {
  std::atomic<int> ran{0};
  {
    ElasticPool pool(2, std::chrono::seconds(5));
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool.submit([&] { ++ran; }));
    }
  }
  EXPECT_EQ(ran.load(), 50);
}

// A job that never ends holds the pool's end only for its bound: it is reported and left to the
// process's exit, and still ends cleanly once the pool has gone.
TEST(ElasticPool, AJobThatOutlivesTheBoundIsReportedAndLeft) {
  std::promise<void> release;
  std::promise<void> left;
  {
    ElasticPool pool(2, std::chrono::seconds(5), ThreadPriority::Normal, "stuck", std::chrono::milliseconds(50));
    std::promise<void> running;
    ASSERT_TRUE(pool.submit([&running, released = release.get_future().share(), &left] {
      running.set_value();
      released.wait();
      left.set_value();
    }));
    running.get_future().wait();
    ::testing::internal::CaptureStderr();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "torvane: a stuck thread did not stop within 50 ms; left to the exit\n");
  release.set_value();
  EXPECT_EQ(left.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// The pool's stop answers how many workers it left past the bound, once: a second stop, and the
// pool's end after it, wait for nothing more.
TEST(ElasticPool, TheStopAnswersHowManyWorkersItLeft) {
  std::promise<void> release;
  std::promise<void> running;
  ElasticPool pool(2, std::chrono::seconds(5), ThreadPriority::Normal, "stuck", std::chrono::milliseconds(50));
  ASSERT_TRUE(pool.submit([&running, released = release.get_future().share()] {
    running.set_value();
    released.wait();
  }));
  running.get_future().wait();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(pool.stop(), 1u);
  EXPECT_EQ(pool.stop(), 0u);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(pool.submit([] {}));
  release.set_value();
}

// The run time's end drains its tasks first, so one still going hands the blocking pool its
// work and gets the answer, not a refusal from a pool already gone.
TEST(Runtime, ATaskDrainedAtTheEndStillRunsBlockingWork) {
  std::atomic<bool> handed{false};
  std::atomic<bool> ran{false};
  {
    Runtime runtime;
    std::promise<void> started;
    ASSERT_TRUE(runtime.spawn([&] {
      started.set_value();
      // The run time's destruction begins meanwhile; it waits for this task.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      handed = runtime.submit_blocking([&] { ran = true; });
    }));
    started.get_future().wait();
  }
  EXPECT_TRUE(handed);
  EXPECT_TRUE(ran);
}

// The fan-out searches use: every worker runs and is joined, and one that throws fails the whole
// rather than leaving its share out of a result reported as whole.
TEST(Runtime, ThreadsThatThrowFailTheirWhole) {
  Runtime runtime;
  std::atomic<int> ran{0};
  EXPECT_TRUE(runtime.run_on_threads(4, [&](std::size_t) { ++ran; }));
  EXPECT_EQ(ran.load(), 4);
  ran = 0;
  auto failed = runtime.run_on_threads(4, [&](std::size_t k) {
    ++ran;
    if (k == 2) throw std::runtime_error("worker lost");
  });
  EXPECT_EQ(ran.load(), 4);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, ::testing::MatchesRegex("task [0-9]+ panicked with message \"worker lost\""));
}

}  // namespace
}  // namespace torvane
