/*
 * Runs real processes through run_process, run_command_collect and the script wrapper, and checks
 * how a run ends and what it leaves behind. Output takes two ways: pieces go to a handler as they
 * arrive, and the outcome holds the bytes as well when collecting is asked for. A run ends by its
 * first process's exit, by its time-out or by a fired signal, and the last two must end the whole
 * process tree. The tree checks read the process table, where sleeps of unusual length serve as
 * names to search for.
 */
#include "lib/run/run_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/exec/code_commands.h"
#include "lib/run/collected_run.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcessCommand sh(const std::string& script) { return ProcessCommand{"sh", {"-c", script}, {}}; }

// calls tells a handler that was not called from one that was called with empty pieces.
struct Seen {
  std::string out, err;
  int calls = 0;
};

// The handler keeps a reference, so seen must outlive the run. Bytes are appended because one
// write may arrive in several pieces.
OutputHandler recorder(Seen& seen) {
  return [&seen](OutputStream stream, std::string_view bytes) {
    ++seen.calls;
    (stream == OutputStream::Stdout ? seen.out : seen.err).append(bytes);
  };
}

// Every process of the group is gone or a zombie (killed, waiting for init to reap it); killed
// processes finish dying asynchronously, so this looks for up to 2 s.
bool group_ended(pid_t group) {
  const auto until = Clock::now() + 2s;
  for (;;) {
    bool alive = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string line = testing::proc_file_text(entry.path() / "stat");
      // An empty text is taken as a process that went away between the listing and the read.
      if (line.empty()) continue;
      // The command name stands in parentheses and may hold spaces or ")" itself, so the fields
      // are read after the last one: "12 (a) b) S 1 12" leaves "S 1 12", that is state, parent and
      // group.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(line.substr(close + 2));
      std::string state;
      long parent = 0, pgrp = 0;
      fields >> state >> parent >> pgrp;
      if (pgrp == group && state != "Z") alive = true;
    }
    if (!alive) return true;
    // The time is checked after a scan, so at least one full look is taken.
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The trees of the runs, as the application keeps them.
class RunProcess : public ::testing::Test {
 protected:
  // Declared before children, which is built on it, so it is also destroyed after children.
  IoLoop io;
  ChildProcesses children{io};
};

TEST_F(RunProcess, CapAndExitTable) {
  struct Case {
    std::string script;
    std::string out, err;
    std::optional<int> code;
    bool truncated;
  };
  // With the cap of 10, "0123456789a" loses its eleventh byte and counts as truncated, while ten
  // bytes do not. The cap is shared by both streams: "01234" leaves 5 bytes, so stderr keeps
  // "56789" and the rest is dropped. The sleeps fix the order in which the two pipes are read. A
  // death by signal is reported as 128 plus its number, so SIGSEGV, 11, gives 139.
  const std::vector<Case> cases{
      {"true", "", "", 0, false},
      {"printf 0123456789", "0123456789", "", 0, false},
      {"printf 0123456789a; exit 4", "0123456789", "", 4, true},
      {"printf 01234; sleep 0.1; printf 56789abc >&2; sleep 0.1; printf more", "01234", "56789", 0, true},
      {"kill -SEGV $$", "", "", 139, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Seen seen;
    // The last argument asks for the bytes to be collected in the outcome too, so both ways are
    // compared with the same text.
    auto outcome = run_process(children, sh(c.script), 10s, std::nullopt, recorder(seen), 10, true);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(seen.out, c.out);
    EXPECT_EQ(seen.err, c.err);
    EXPECT_EQ(outcome->stdout_bytes, c.out);
    EXPECT_EQ(outcome->stderr_bytes, c.err);
    EXPECT_EQ(outcome->code, c.code);
    EXPECT_EQ(outcome->truncated, c.truncated);
    EXPECT_FALSE(outcome->timed_out || outcome->cancelled);
    if (c.out.empty() && c.err.empty()) {
      EXPECT_EQ(seen.calls, 0);
    }
  }
}

TEST_F(RunProcess, EndsSoonAfterExitWhileABackgroundJobHoldsThePipe) {
  Seen seen;
  const auto began = Clock::now();
  // The background sleep inherits stdout, so the pipe has no end of file for 5 s. Finishing within
  // 3 s shows that the shell's exit ends the run, without a time-out to help.
  auto outcome = run_process(children, sh("sleep 5 & echo started; exit 3"), std::nullopt, std::nullopt, recorder(seen),
                             kRunOutputCap, false);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->code, 3);
  EXPECT_EQ(seen.out, "started\n");
  EXPECT_EQ(outcome->stdout_bytes, "");  // not collected
  EXPECT_LT(Clock::now() - began, 3s);
}

TEST_F(RunProcess, TimeOutEndsTheWholeGroup) {
  Seen seen;
  const auto began = Clock::now();
  // The subshell ignores TERM, so only the group's KILL ends it; the sleep is a grandchild.
  auto outcome = run_process(children, sh("echo $$; (trap '' TERM; sleep 300 & echo $!; wait) ; wait"), 500ms, std::nullopt,
                             recorder(seen), kRunOutputCap, false);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_EQ(outcome->code, std::nullopt);
  // Leaves room for the 500 ms time-out, the grace after TERM and the KILL.
  EXPECT_LT(Clock::now() - began, 6s);
  // The script prints the shell's pid first and the sleep's second. The shell leads the run's
  // process group, so its pid is also the group's id.
  std::istringstream pids(seen.out);
  pid_t group = 0, grandchild = 0;
  pids >> group >> grandchild;
  ASSERT_GT(group, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(group_ended(group));
  // The recorded grandchild is no longer running: gone, or a zombie left for init.
  const std::string line = testing::proc_file_text("/proc/" + std::to_string(grandchild) + "/stat");
  // An empty text means that the process is gone; otherwise the state letter follows the last ")"
  // and a space.
  if (!line.empty()) {
    EXPECT_EQ(line.substr(line.rfind(')') + 2, 1), "Z");
  }
}

// Descendants that left the run's process group are found and ended as well, and a run that
// its time-out ended says so even when its first process is gone.
TEST_F(RunProcess, TimeOutEndsDescendantsThatLeftTheGroup) {
  // needle is text from the command line of the process that must not survive.
  struct Case {
    std::string script;
    std::string needle;
  };
  // setsid puts the sleep in a new session, and set -m gives a background job its own group. In
  // the third case setsid takes the place of the shell that led the group, so it forks and the
  // first process exits at once. In the fourth, the ":" keeps the sleep from being the last
  // command, so the TERM-ignoring shell stays as its parent; the needle without "sleep" finds that
  // shell as well.
  const std::vector<Case> cases = {
      {"setsid sleep 905.5 & wait", "sleep 905.5"},
      {"set -m; sleep 906.5 & wait", "sleep 906.5"},
      {"exec setsid sleep 907.5", "sleep 907.5"},
      {"setsid sh -c 'trap \"\" TERM; sleep 908.5; :' & sleep 909.5", "908.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Seen seen;
    auto outcome = run_process(children, ProcessCommand{"bash", {"-c", c.script}, {}}, 1000ms, std::nullopt, recorder(seen),
                               kRunOutputCap, false);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->timed_out);
    EXPECT_EQ(outcome->code, std::nullopt);
    EXPECT_TRUE(testing::none_left(c.needle)) << c.needle << " still runs";
  }
}

TEST_F(RunProcess, CancelWaitsForATermIgnoringTreeThenKillsIt) {
  auto [sender, receiver] = make_signal(OnDrop::Silent);
  const auto began = Clock::now();
  // The handler fires the signal on "ready", which is printed after the trap is set, so the TERM
  // surely meets a shell that ignores it. The sleep inherits the ignored TERM.
  auto outcome = run_process(children, ProcessCommand{"bash", {"-c", "trap '' TERM; echo ready; sleep 922.5; echo late"}, {}},
                             std::nullopt, std::move(receiver),
                             [&sender](OutputStream, std::string_view) { sender.fire(); }, kRunOutputCap, false);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->cancelled);
  // The shell ignores TERM and runs on until the grace is over.
  EXPECT_GE(Clock::now() - began, kRunTermGrace);
  EXPECT_TRUE(testing::none_left("sleep 922.5"));
}

TEST_F(RunProcess, TimeOutsTooLongForTheClockAreNone) {
  // The values are 2^64 - 1, 10^13 and 2^63. The first and last do not fit a signed 64-bit count
  // at all; 10^13 ms does, but it is 10^19 ns, above the limit of about 9.22 * 10^18.
  for (std::uint64_t ms : {std::uint64_t{18446744073709551615u}, std::uint64_t{10'000'000'000'000},
                           std::uint64_t{9223372036854775808u}}) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(run_timeout(ms), std::nullopt);
  }
  // The limit itself is still accepted, and the run below shows that a deadline this far away does
  // not wrap round and end it at once.
  EXPECT_EQ(run_timeout(kLongestTimeout.count()), kLongestTimeout);
  auto outcome = run_command_collect(children, sh("sleep 0.3; echo ok"), kLongestTimeout);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->stdout_bytes, "ok\n");
}

TEST_F(RunProcess, CancelSignal) {
  auto [sender, receiver] = make_signal(OnDrop::Silent);
  // run_process blocks this thread, so the signal has to come from another one.
  std::thread firing([&sender] {
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(sender.fire());
  });
  Seen seen;
  auto outcome = run_process(children, sh("sleep 30"), std::nullopt, std::move(receiver), recorder(seen), kRunOutputCap, false);
  // Joined before the assertions, since a failed ASSERT returns and destroying a joinable thread
  // ends the program.
  firing.join();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->code, std::nullopt);

  // Firing once the run is over reaches nobody.
  auto [late_sender, late_receiver] = make_signal(OnDrop::Silent);
  auto done = run_process(children, sh("exit 2"), std::nullopt, std::move(late_receiver), recorder(seen), kRunOutputCap, false);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 2);
  // The receiver was moved into the finished run, so fire() finds no listener and answers false.
  EXPECT_FALSE(late_sender.fire());

  // A sender dropped unfired cancels nothing.
  auto [dropped, kept] = make_signal(OnDrop::Silent);
  { SignalSender gone = std::move(dropped); }
  // The sleep keeps the run going for a while after the sender is gone, so a drop mistaken for a
  // cancel would change the outcome.
  auto ran = run_process(children, sh("sleep 0.2; exit 4"), std::nullopt, std::move(kept), recorder(seen), kRunOutputCap, false);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->code, 4);
  EXPECT_FALSE(ran->cancelled);
}

TEST_F(RunProcess, MissingProgramIsTheSystemError) {
  Seen seen;
  auto outcome = run_process(children, ProcessCommand{"torvane-no-such-program", {}, {}}, 1s, std::nullopt, recorder(seen),
                             kRunOutputCap, false);
  // A program that cannot be started is an error of the call, not an outcome with an exit code
  // such as a shell would give.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(seen.calls, 0);
}

TEST_F(RunProcess, ChildEnvironmentLosesTheRemovedNames) {
  ::setenv("TORVANE_SECRET_FOR_TEST", "x", 1);
  // "${NAME-unset}" gives "unset" just when the name is absent; an empty value would print "[]".
  // HOME shows that the rest of the environment is passed on.
  auto outcome = run_command_collect(children, strip_child_env(sh("echo \"[${TORVANE_SECRET_FOR_TEST-unset}] $HOME\"")), 5s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->stdout_bytes, "[unset] " + std::string(std::getenv("HOME")) + "\n");
}

TEST_F(RunProcess, RunnerWrapperRunsUnderRealBash) {
  // A folder of the test's own as TMPDIR makes a leftover of the wrapper visible.
  testing::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const Runner runner = make_runner("shx", "main.sh", "cat {file}; echo \"dir={dir}\"; exit 7");
  // Quotes, backquotes and "$(" would be expanded if the code passed through a shell on its way
  // into the file. The "\r\n" and the missing last newline check how line ends are stored.
  const std::string code = "echo \"$HOME\" `date` $(id)\r\nlast line without end";
  auto command = local_script_command("shx", code, "bash", "-c", {runner});
  ASSERT_TRUE(command) << command.error().message;
  auto outcome = run_command_collect(children, *command, 10s);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->code, 7);
  // The text arrives unexpanded, with "\r\n" turned into "\n" and a newline added at the end.
  const std::string expected_code = "echo \"$HOME\" `date` $(id)\nlast line without end\n";
  ASSERT_TRUE(outcome->stdout_bytes.starts_with(expected_code)) << outcome->stdout_bytes;
  const std::string dir_line = outcome->stdout_bytes.substr(expected_code.size());
  ASSERT_TRUE(dir_line.starts_with("dir=" + tmp.path().string() + "/torvane-run.")) << dir_line;
  // dir_line is "dir=", the path and a newline: 4 characters are skipped in front, and the length
  // of size - 5 drops the newline too.
  EXPECT_FALSE(std::filesystem::exists(dir_line.substr(4, dir_line.size() - 5)));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// The folder holding the user's code goes whatever ends the run, even when the wrapper's own
// trap never runs (the runner ignores TERM, so the tree is killed).
TEST_F(RunProcess, RunnerFolderIsGoneAfterATimeOutAndACancel) {
  testing::TempDir tmp;
  const Runner runner = make_runner("shx", "main.sh", "bash {file}");
  // The environment belongs to the whole process, so TMPDIR is taken back before any assertion of
  // the caller can return early.
  auto prepare = [&](const std::string& code) {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto command = local_script_command("shx", code, "bash", "-c", {runner});
    ::unsetenv("TMPDIR");
    return command;
  };
  {
    auto command = prepare("trap '' TERM; sleep 931.5");
    ASSERT_TRUE(command) << command.error().message;
    auto outcome = run_command_collect(children, *command, 500ms);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->timed_out);
  }
  // The block above has ended, so the command is already destroyed when the folder is looked at.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  {
    auto command = prepare("trap '' TERM; sleep 932.5");
    ASSERT_TRUE(command) << command.error().message;
    auto [sender, receiver] = make_signal(OnDrop::Silent);
    std::thread firing([&sender] {
      // The sleep starts after the trap is set, so waiting for it makes the cancel hit a runner
      // that ignores TERM.
      EXPECT_TRUE(testing::one_appears("sleep 932.5"));
      sender.fire();
    });
    auto outcome = run_process(children, *command, std::nullopt, std::move(receiver), [](OutputStream, std::string_view) {},
                               kRunOutputCap, false);
    firing.join();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->cancelled);
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // The shortened text matches both sleeps, 931.5 and 932.5.
  EXPECT_TRUE(testing::none_left("sleep 93"));
}

}  // namespace
}  // namespace torvane
