// A terminal's input side against a real bash: a Ctrl-C written while a paste waits for a
// program that reads nothing interrupts that program, and the paste does not run after it.
#include "cmd/pty/pty_input.h"
#include "cmd/pty/paste.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <regex>
#include <string>

namespace torvane {
namespace {

using namespace std::chrono_literals;

// bash on a terminal whose output is read as the test asks for it.
class BashTerminal {
 public:
  BashTerminal() {
    auto pair = open_pty(PtySize{24, 80});
    EXPECT_TRUE(pair);
    auto child = spawn_in_pty(*pair, PtyCommand{"bash", {"--norc", "--noprofile", "-i"}, {}}, sessions_);
    EXPECT_TRUE(child) << child.error().message;
    child_ = std::move(*child);
    master_ = std::move(*dup_fd(pair->master.get()));
    writer = std::move(*PtyWriter::open(std::move(pair->master)));
  }
  ~BashTerminal() {
    child_.kill();
    (void)child_.wait(kPtyReapBound);
  }

  int master() const { return master_.get(); }
  // Reads output until `done` holds (or 60 s pass, generous for a loaded machine).
  template <class F>
  bool until(F done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    char buffer[65536];
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd ready{master_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t got = ::read(master_.get(), buffer, sizeof buffer);
      if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  std::shared_ptr<PtyWriter> writer;
  std::string output;

 private:
  std::shared_ptr<TerminalSessions> sessions_ = std::make_shared<TerminalSessions>();
  PtyChild child_;
  Fd master_;
};

using testing::paste_lines;

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A terminal that drops its unread input at an interrupt (the default), and one that keeps it
// (noflsh), whose program is signalled in the Ctrl-C's place and whose shell then reads the
// paste's lines.
TEST(PtyInputWithBash, ACtrlCAfterAPasteTheProgramDoesNotReadEndsTheProgram) {
  struct Case {
    const char* modes;
    bool paste_dropped;
  };
  for (const Case& c : {Case{"", true}, Case{"stty noflsh; ", false}}) {
    SCOPED_TRACE(c.modes);
    BashTerminal t;
    ASSERT_EQ(*t.writer->write(std::string(" ") + c.modes + "sh -c 'echo sleeper=$$; exec sleep 600'\n"),
              PtyWriter::Wrote::All);
    std::smatch found;
    const std::regex pid_line("sleeper=([0-9]+)\r\n");
    ASSERT_TRUE(t.until([&] { return std::regex_search(t.output, found, pid_line); })) << t.output;
    const pid_t sleeper = std::stoi(found[1]);
    // In the foreground, where the terminal's interrupt goes.
    ASSERT_TRUE(t.until([&] { return ::tcgetpgrp(t.master()) == sleeper; }));
    const std::size_t before = t.output.size();
    auto paste = std::async(std::launch::async, [&] { return t.writer->write(paste_lines()); });
    // The line discipline echoes what it takes: once it shows this much, its buffer is full
    // and the rest of the paste waits.
    ASSERT_TRUE(t.until([&] { return std::count(t.output.begin() + before, t.output.end(), 'p') >= 4000; }));
    auto interrupt = t.writer->write("\x03");
    ASSERT_TRUE(interrupt) << interrupt.error().message;
    EXPECT_EQ(*interrupt, PtyWriter::Wrote::All);
    ASSERT_EQ(paste.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(*paste.get(), PtyWriter::Wrote::Interrupted);
    const bool gone = t.until([&] { return process_gone(sleeper); });
    if (!gone) ::kill(sleeper, SIGKILL);
    ASSERT_TRUE(gone) << "sleep still runs";
    // The shell runs what is typed next; the paste's lines before it only where the terminal
    // keeps its input at an interrupt (the newline ends the line the paste was cut in).
    ASSERT_EQ(*t.writer->write("\n echo fin''ished\n"), PtyWriter::Wrote::All);
    ASSERT_TRUE(t.until([&] { return t.output.find("finished\r\n") != std::string::npos; })) << t.output;
    EXPECT_EQ(t.output.find("command not found") == std::string::npos, c.paste_dropped) << t.output;
  }
}

}  // namespace
}  // namespace torvane
