#include "platform/spawn/reaper.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <csignal>
#include <future>

#include <gtest/gtest.h>

#include "support/missed_bounds.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// A child that ends at once is reaped in the background: its exit status reaches the reaper
// and no zombie is left behind, with a pidfd and without one.
TEST(Reaper, CollectsAnEndedChildsStatus) {
  IoLoop io;
  Reapers reapers(io);
  for (const bool with_pidfd : {true, false}) {
    SCOPED_TRACE(with_pidfd ? "pidfd" : "no pidfd");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(7);
    const int pidfd = with_pidfd ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    std::promise<int> status;
    auto reap = [pid, pidfd, &status] {
      int raw = 0;
      const pid_t got = ::waitpid(pid, &raw, 0);
      if (pidfd >= 0) ::close(pidfd);
      status.set_value(got == pid && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
    };
    ASSERT_TRUE(with_pidfd ? reapers.reap_in_background(pidfd, reap) : reapers.reap_pid_in_background(pid, reap));
    auto future = status.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), 7);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  }
}

// A reaper waits without blocking anybody: a child that runs on does not hold up the reaping
// of one that ends at once, and stopping the reapers lets go of the one still waiting.
TEST(Reaper, AChildStillRunningHoldsUpNoOtherReaper) {
  IoLoop io;
  Reapers reapers(io);
  auto start = [](int code, bool linger) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (linger) ::sleep(30);
      ::_exit(code);
    }
    return pid;
  };
  const pid_t lingering = start(0, true);
  ASSERT_GE(lingering, 0);
  const int lingering_fd = static_cast<int>(::syscall(SYS_pidfd_open, lingering, 0));
  ASSERT_GE(lingering_fd, 0);
  std::atomic<bool> lingering_reaped{false};
  ASSERT_TRUE(reapers.reap_in_background(lingering_fd, [lingering, &lingering_reaped] {
    (void)::waitpid(lingering, nullptr, 0);  // blocks until the child ends
    lingering_reaped = true;
  }));

  const pid_t quick = start(3, false);
  ASSERT_GE(quick, 0);
  const int quick_fd = static_cast<int>(::syscall(SYS_pidfd_open, quick, 0));
  ASSERT_GE(quick_fd, 0);
  std::promise<int> status;
  ASSERT_TRUE(reapers.reap_in_background(quick_fd, [quick, &status] {
    int raw = 0;
    status.set_value(::waitpid(quick, &raw, 0) == quick && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
  }));
  auto future = status.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), 3);
  EXPECT_FALSE(lingering_reaped.load());

  reapers.stop();
  ::kill(lingering, SIGKILL);
  EXPECT_EQ(::waitpid(lingering, nullptr, 0), lingering);  // nobody reaped it: the stop let go
  EXPECT_FALSE(lingering_reaped.load());
  ::close(lingering_fd);
  ::close(quick_fd);
}

// The stop lets go of every reaper at once, the ones that look for a child without a pidfd
// included: none is left to the bound, and none reaps a child that has not ended.
TEST(Reaper, TheStopEndsEveryReaperAtOnce) {
  IoLoop io;
  Reapers reapers(io);
  const pid_t lingering = ::fork();
  ASSERT_GE(lingering, 0);
  if (lingering == 0) {
    ::sleep(30);
    ::_exit(0);
  }
  std::atomic<bool> reaped{false};
  ASSERT_TRUE(reapers.reap_pid_in_background(lingering, [&reaped] { reaped = true; }));
  testing::MissedBounds missed;
  reapers.stop();
  EXPECT_EQ(missed.since(), 0u);
  EXPECT_FALSE(reaped.load());
  ::kill(lingering, SIGKILL);
  EXPECT_EQ(::waitpid(lingering, nullptr, 0), lingering);
}

}  // namespace
}  // namespace torvane
