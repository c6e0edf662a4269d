// Starting a child with its output on pipes under a small keeper process of its own, and
// ending the child's whole tree. The keeper is a subreaper (PR_SET_CHILD_SUBREAPER) and leads
// the child's process group: every descendant that loses its parent is re-parented to the
// keeper, so one that left the group (setsid, set -m) can still be found and ended. The keeper
// reports the child's exit on a pipe and takes orders on another; when this process dies the
// keeper sees the order pipe close and ends the tree by itself. After the child's end the
// keeper stays as long as anything the child left behind runs, so nothing a run started
// outlives the program. We wait for the keeper through
// a pidfd (never waitpid(-1): GLib reaps its own children).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn/reaper.h"
#include "util/error.h"

namespace torvane {

// The keeper of one child's tree, shared with the list that the final exit ends.
struct ChildTree;
class PipedChild;

// The trees of the piped children started through it and not yet ended, which the final exit
// ends, and the reapers of keepers that outlive their handles. It outlives every child it starts.
class ChildProcesses {
 public:
  explicit ChildProcesses(IoLoop& io) : reapers_(io) {}
  ChildProcesses(const ChildProcesses&) = delete;
  ChildProcesses& operator=(const ChildProcesses&) = delete;

  Reapers& reapers() { return reapers_; }

  // The final exit: every child tree still kept gets SIGTERM, then SIGKILL after `term_grace`
  // for what is left; returns once all keepers have ended or `total` has passed.
  void end_all_trees(std::chrono::milliseconds term_grace, std::chrono::milliseconds total);

 private:
  friend Result<PipedChild> spawn_piped(ChildProcesses&, const std::string&, const std::vector<std::string>&,
                                        const std::vector<std::string>&);
  void keep(const std::shared_ptr<ChildTree>& tree);

  // Declared first, so stopped last: a tree's last holder may hand it to a reaper.
  Reapers reapers_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<ChildTree>> trees_;
};

// A started child. The descriptors are close-on-exec; the read ends are non-blocking.
class PipedChild {
 public:
  PipedChild() = default;
  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&& other) noexcept;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  // A child still running is killed with its whole tree. What a child that has ended left
  // running stays with its keeper, which ends by itself once the last of it is gone and is kept
  // in the children's list till then, so the final exit ends it. The keeper is reaped now or
  // in the background.
  ~PipedChild();

  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // Readable once the child has ended (or its keeper is gone).
  int exit_fd() const;
  void close_stdout();
  void close_stderr();

  // The exit code once the child has ended: the exit status, or 128 + the signal for a child
  // killed by one.
  std::optional<int> peek_exit();
  // SIGTERM to every process of the tree; waits up to `term_grace` for all of them (not only
  // the child) to end, then SIGKILL to what is left; waits at most `total` in all, and reaps
  // the keeper (in the background when it outlives the wait).
  void terminate_tree(std::chrono::milliseconds term_grace, std::chrono::milliseconds total);

 private:
  friend Result<PipedChild> spawn_piped(ChildProcesses&, const std::string&, const std::vector<std::string>&,
                                        const std::vector<std::string>&);
  void release();

  std::shared_ptr<ChildTree> tree_;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> exit_code_;
};

// Starts `program` (looked up on PATH when it has no "/") with `args`, standard input on
// /dev/null, standard output and error on fresh pipes, every signal at its default and none
// blocked, no descriptor beyond the three inherited, in the keeper's process group, with the
// environment less `env_remove`. The error is the system's ("No such file or directory (os
// error 2)"). The tree is kept in `children`.
Result<PipedChild> spawn_piped(ChildProcesses& children, const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env_remove);

}  // namespace torvane
