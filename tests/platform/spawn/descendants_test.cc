/*
 * Checks how the process tree is listed and how a /proc entry name becomes a pid. The first test
 * builds a live chain of this process, a child and a grandchild, then lists it while a directory
 * read fails. The second feeds names straight to the parser.
 */
#include "platform/spawn/descendants.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "support/refused_calls.h"

namespace torvane {
namespace {

// A pass over /proc that the system cuts short says nothing of the tree: it is taken again, so
// a child and its child are found, not this process alone.
TEST(Descendants, APassOverProcTheSystemCutsShortIsTakenAgain) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::pause();
      ::_exit(0);
    }
    (void)!::write(ready[1], &grandchild, sizeof grandchild);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  // The grandchild is not ours, so its pid can only arrive through the pipe; the blocking read
  // also ensures both processes exist before the listing.
  pid_t grandchild = 0;
  ASSERT_EQ(::read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(ready[0]);

  pid_t tree[kMaxDescendants];
  int count = 0;
  // Only call 0 of getdents64 gets EIO, so a listing that gave up there would miss both processes.
  const bool ran = testing::with_answered_calls(
      SYS_getdents64, [](int call) { return call == 0 ? EIO : 0; }, [&] { count = list_descendants(tree); });
  ::kill(grandchild, SIGKILL);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked after the kills, so a failure here leaves no paused process behind.
  ASSERT_TRUE(ran) << "the seccomp filter could not be installed";
  const std::vector<pid_t> found(tree, tree + count);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front(), ::getpid());
  EXPECT_NE(std::find(found.begin(), found.end(), child), found.end());
  EXPECT_NE(std::find(found.begin(), found.end(), grandchild), found.end());
}

TEST(Descendants, AProcessIsNamedByItsDigitsAlone) {
  const struct {
    const char* name;
    pid_t pid;
  } cases[] = {{"1", 1}, {"4194304", 4194304}, {"self", 0}, {"12a", 0}, {"", 0}, {"0", 0}, {"1234567890", 0}};
  // Zero stands for no process: "12a" gives 0 despite its leading digits, and "1234567890" gives 0
  // although it would fit a 32-bit pid_t.
  for (const auto& c : cases) EXPECT_EQ(process_named(c.name), c.pid) << c.name;
}

}  // namespace
}  // namespace torvane
