// Starting a child with its output on pipes, as the leader of its own process group, and
// waiting for it through a pidfd (never waitpid(-1): GLib reaps its own children). Signals go to
// the whole group, so a job's subshells and background commands end with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace torvane {

// True for the names children never inherit: upper-cased, they start with "TORVANE_" or
// contain "ETAPI". Names that are not UTF-8 are kept.
bool is_private_variable(std::string_view name);

// This process's environment ("NAME=value" entries) without the named variables (exact names).
std::vector<std::string> environment_without(const std::vector<std::string>& names);

// A started child. The descriptors are close-on-exec; the read ends are non-blocking.
class PipedChild {
 public:
  PipedChild() = default;
  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&& other) noexcept;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  // A child still running is killed with its group; one not yet reaped is reaped in the background.
  ~PipedChild();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdout();
  void close_stderr();

  // The exit code once the child has ended, without reaping it (the group id stays reserved for
  // signals until `reap`): the exit status, or 128 + the signal for a child killed by one.
  std::optional<int> peek_exit() const;
  // Signals every process of the child's group; a group already gone is no failure.
  void signal_group(int signal) const;
  // Waits until the child has ended, at most `timeout`; true when it has.
  bool wait_exit(std::chrono::milliseconds timeout) const;
  // SIGTERM to the group, SIGKILL after `term_grace`, then the group's stragglers get SIGKILL
  // too; waits at most `total` for the child, and reaps it (a child that outlives the wait is
  // reaped in the background).
  void terminate_group(std::chrono::milliseconds term_grace, std::chrono::milliseconds total);

 private:
  friend Result<PipedChild> spawn_piped(const std::string&, const std::vector<std::string>&,
                                        const std::vector<std::string>&);
  void release();
  void reap_now_or_later();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

// Starts `program` (looked up on PATH when it has no "/") with `args`, standard input on
// /dev/null, standard output and error on fresh pipes, every signal at its default and none
// blocked, no descriptor beyond the three inherited, in a new process group, with the
// environment less `env_remove`. The error is the system's ("No such file or directory (os error 2)").
Result<PipedChild> spawn_piped(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env_remove);

}  // namespace torvane
