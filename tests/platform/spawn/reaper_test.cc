#include "platform/spawn/reaper.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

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
    ASSERT_TRUE(reapers.reap_in_background(pidfd, [pid, pidfd, &status] {
      int raw = 0;
      const pid_t got = ::waitpid(pid, &raw, 0);
      if (pidfd >= 0) ::close(pidfd);
      status.set_value(got == pid && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1);
    }));
    auto future = status.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), 7);
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  }
}

}  // namespace
}  // namespace torvane
