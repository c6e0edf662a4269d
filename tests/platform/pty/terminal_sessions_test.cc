#include "platform/pty/pty.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

#include "support/refused_calls.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// The final exit meets a /proc it cannot list at first: that is no sign the session is empty, so
// its leader still gets the hang-up (not the SIGKILL after the grace, nor nothing at all).
TEST(TerminalSessions, AListingOfProcThatFailsIsAskedAgainAndTheSessionHangsUp) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::signal(SIGHUP, SIG_DFL);
    ::setsid();
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  TerminalSessions sessions;
  sessions.started(leader);
  const bool ran = testing::with_answered_calls(
      SYS_getdents64, [](int call) { return call == 0 ? EIO : 0; }, [&] { sessions.end_all(20s, 30s); });
  ::kill(leader, SIGKILL);  // only where the end left it
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  ASSERT_TRUE(ran) << "the seccomp filter could not be installed";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
}

}  // namespace
}  // namespace torvane
