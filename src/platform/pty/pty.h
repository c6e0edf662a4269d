// Pseudo-terminals: a master/slave pair of a given size, a program started on the slave as a
// session leader with it as controlling terminal, the master's reader and writer, resizing,
// and the child's exit, kill and wait through a pidfd.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace torvane {

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// What runs in a terminal: the program (looked up on PATH without a "/"), its arguments, and
// variables set on top of the inherited environment.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env_set;
  // Where the terminal starts (the home folder), when it is there to enter; else where we are.
  std::string working_dir;
};

using Fd = UniqueFd;

// The sessions of the terminal children started through it, by the leader's process id, for
// the final exit: those whose leader runs, and those whose leader was reaped while jobs of the
// session (nohup, disown) still ran. Shared with each child, which a session's thread may keep.
class TerminalSessions {
 public:
  // The final exit: every process in one of the sessions (the shell and its jobs, stopped or
  // running, and what the session left behind after its shell had ended) gets SIGHUP, and
  // SIGKILL when still there after `hangup_grace`; returns once they are gone or `total` has
  // passed. A process that left the session with setsid is not found.
  void end_all(std::chrono::milliseconds hangup_grace, std::chrono::milliseconds total);

  void started(pid_t leader);
  void reaped(pid_t leader);

 private:
  std::mutex mutex_;
  std::set<pid_t> leaders_;
  // Sessions whose leader was reaped with members left. Their id cannot go to a new process
  // while a member holds it, so a session of that id whose leader's id is free is ours.
  std::set<pid_t> left_behind_;
};

// How long a reap waits for a child after its kill: SIGKILL has been sent by then, so only a
// child stuck in the kernel takes longer, and that one is left to the final exit.
inline constexpr std::chrono::milliseconds kPtyReapBound{1000};

// The child of a terminal. Its exit code is the exit status, or 128 + the signal.
class PtyChild {
 public:
  PtyChild() = default;
  PtyChild(pid_t pid, Fd pidfd, std::shared_ptr<TerminalSessions> sessions)
      : pid_(pid), pidfd_(std::move(pidfd)), sessions_(std::move(sessions)) {}
  PtyChild(PtyChild&&) noexcept = default;
  PtyChild& operator=(PtyChild&&) noexcept = default;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  // Reaps the child when it has ended; none while it runs (or when the query fails).
  std::optional<std::uint32_t> try_wait();
  // SIGHUP to its process group, then SIGKILL when it is still there after 500 ms.
  void kill();
  // Reaps it once it ends within `bound`, or before `wake_fd` (when given) polls readable; none
  // when it runs on or the wait fails (a failed wait counts as reaped).
  std::optional<std::uint32_t> wait(std::chrono::milliseconds bound, int wake_fd = -1);
  bool reaped() const { return reaped_; }

 private:
  void mark_reaped();

  pid_t pid_ = -1;
  Fd pidfd_;
  std::shared_ptr<TerminalSessions> sessions_;
  bool reaped_ = false;
};

struct PtyPair {
  Fd master;
  std::string slave_path;
};

// A pair of the size; the terminal reads UTF-8 (IUTF8). Errors carry the system's text.
Result<PtyPair> open_pty(PtySize size);
// Starts the command in a new session whose controlling terminal is the slave: standard streams
// on it, every signal at its default and none blocked, no other inherited descriptor, in $HOME,
// with TERM=xterm-256color and COLORTERM=truecolor. "Unable to start {program}: {os text}".
// The child is one of `sessions` until reaped.
Result<PtyChild> spawn_in_pty(const PtyPair& pair, const PtyCommand& command,
                              const std::shared_ptr<TerminalSessions>& sessions);
Result<void> resize_pty(int master, PtySize size);
Result<Fd> dup_fd(int fd);

// What the terminal's line discipline makes of a Ctrl-C (0x03) now: an interrupt that also
// drops the input its program has not read (ISIG, VINTR 0x03), one that keeps it (NOFLSH as
// well), or a byte for the program (a raw terminal, or another interrupt character).
enum class CtrlC { InterruptAndFlush, InterruptOnly, Byte };
Result<CtrlC> ctrl_c_meaning(int master);
// Drops the input the terminal's program has not read, as the line discipline does at an
// interrupt, so that what is written next is taken at once.
Result<void> flush_unread_input(int master);
// Sends `signal` to the terminal's foreground process group.
Result<void> signal_foreground(int master, int signal);

// Reads the terminal's output until the child has ended: a background job that keeps the
// terminal open does not keep the reader going. After the exit it drains what is readable
// (bounded) and then reports the end; EIO (the terminal hung up) is the end as well.
class PtyReader {
 public:
  PtyReader(Fd master, Fd pidfd) : master_(std::move(master)), pidfd_(std::move(pidfd)) {}

  enum class Step { Chunk, Nothing, End };
  // One read of what is there now, without waiting: Chunk (`got` bytes in `buffer`), Nothing
  // (wait for readiness and call again) or End.
  Step read_now(std::span<char> buffer, std::size_t& got);
  // A descriptor readable when either the terminal or the child's end is (an epoll set of
  // both), for a loop to wait on before `read_now`.
  Result<Fd> readiness() const;

 private:
  Fd master_;
  Fd pidfd_;
  bool child_gone_ = false;
  std::size_t drained_ = 0;
};

}  // namespace torvane
