/*
 * Drives one spawned child from a single poll loop over its two output pipes, its exit and an
 * optional cancel signal. Each wake services the ready descriptors, then checks two clocks: the
 * overall deadline and the short grace that starts once the exit is seen. Both streams draw on one
 * byte count, so the cap covers them together. Only a cancel or a passed deadline asks for the
 * tree to be ended after the loop.
 */
#include "lib/run/run_process.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/spawn/child_process.h"

namespace torvane {

std::optional<std::chrono::milliseconds> run_timeout(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::seconds(30);
  // The upper bound is tested while the value is still unsigned, and keeps start plus time-out
  // within the clock's range.
  if (*timeout_ms == 0 || *timeout_ms > kLongestTimeout.count()) return std::nullopt;
  return std::chrono::milliseconds(*timeout_ms);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 16'384;

// The poll slots, serviced in a rotating order so that no ready one is starved.
enum Slot : std::size_t { Out, Err, Exit, Cancel, SlotCount };

}  // namespace

Result<RunOutcome> run_process(ChildProcesses& children, const ProcessCommand& command, std::optional<std::chrono::milliseconds> timeout,
                               std::optional<SignalReceiver> cancel, const OutputHandler& on_output,
                               std::uint64_t cap, bool collect) {
  PipedChild child = TV_TRY(spawn_piped(children, command.program, command.args, command.env_remove));
  const auto started = Clock::now();
  const std::optional<Clock::time_point> deadline =
      timeout ? std::optional<Clock::time_point>(started + *timeout) : std::nullopt;
  std::optional<Clock::time_point> grace_end;

  std::vector<char> buffers(2 * kReadSize, '\0');
  RunOutcome outcome;
  std::uint64_t handed_on = 0;
  std::optional<int> exit_code;
  bool kill_requested = false;
  // The stream read first turns with each wake, so neither starves the other within a run.
  std::size_t rotation = 0;

  auto hand_on = [&](OutputStream stream, const char* data, std::size_t n) {
    // With a cap of 100 and 90 bytes handed on, a read of 30 passes on 10 and sets the truncated
    // flag. Reading goes on past the cap, so the child does not block on a full pipe.
    const std::uint64_t remaining = handed_on >= cap ? 0 : cap - handed_on;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining));
    if (remaining < n) outcome.truncated = true;
    handed_on += take;
    if (collect) (stream == OutputStream::Stdout ? outcome.stdout_bytes : outcome.stderr_bytes).append(data, take);
    if (take > 0) on_output(stream, std::string_view(data, take));
  };
  // Reads one buffer's worth; false when the stream has ended (end of file or an error).
  auto read_stream = [&](OutputStream stream) -> bool {
    const int fd = stream == OutputStream::Stdout ? child.stdout_fd() : child.stderr_fd();
    char* buffer = buffers.data() + (stream == OutputStream::Stdout ? 0 : kReadSize);
    ssize_t got = ::read(fd, buffer, kReadSize);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (got <= 0) return false;
    hand_on(stream, buffer, static_cast<std::size_t>(got));
    return true;
  };

  for (;;) {
    const bool out_open = child.stdout_fd() >= 0;
    const bool err_open = child.stderr_fd() >= 0;
    // End of file on both pipes is not enough, as a child may close its output and keep working.
    if (!out_open && !err_open && exit_code) break;

    std::array<pollfd, SlotCount> fds{};
    // poll ignores an entry whose descriptor is -1, so the array keeps its fixed slots as sources
    // drop out.
    fds[Out] = {out_open ? child.stdout_fd() : -1, POLLIN, 0};
    fds[Err] = {err_open ? child.stderr_fd() : -1, POLLIN, 0};
    fds[Exit] = {exit_code ? -1 : child.exit_fd(), POLLIN, 0};
    fds[Cancel] = {cancel ? cancel->fd() : -1, POLLIN, 0};

    const auto now = Clock::now();
    std::optional<Clock::time_point> wake = deadline;
    if (grace_end && (!wake || *grace_end < *wake)) wake = grace_end;
    int wait_ms = -1;
    if (wake) {
      // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the deadline. The cap of
      // 1 << 30 ms (about 12 days) keeps the value within an int; a longer wait just wakes early
      // and is worked out afresh.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      wait_ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int ready = ::poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno != EINTR) return fail_os(errno);

    bool finish = false;
    const std::size_t first = rotation++ % SlotCount;
    for (std::size_t step = 0; step < SlotCount && !finish && ready > 0; ++step) {
      const std::size_t slot = (first + step) % SlotCount;
      if (fds[slot].fd < 0 || fds[slot].revents == 0) continue;
      switch (slot) {
        case Out:
          if (!read_stream(OutputStream::Stdout)) child.close_stdout();
          break;
        case Err:
          if (!read_stream(OutputStream::Stderr)) child.close_stderr();
          break;
        case Exit:
          exit_code = child.peek_exit();
          if (exit_code) grace_end = Clock::now() + kRunExitGrace;
          break;
        case Cancel:
          outcome.cancelled = true;
          kill_requested = true;
          finish = true;
          break;
      }
    }
    if (finish) break;
    const auto after = Clock::now();
    // The grace is checked first, so a child that exited in time ends normally. If the deadline
    // falls within the grace instead, the exit code stands and no time-out is reported, but the
    // remaining tree is still ended.
    if (grace_end && after >= *grace_end) break;
    if (deadline && after >= *deadline) {
      if (!exit_code) outcome.timed_out = true;
      kill_requested = true;
      break;
    }
  }

  if (kill_requested) child.terminate_tree(kRunTermGrace, kRunKillWait);
  if (!outcome.timed_out && !outcome.cancelled) outcome.code = exit_code;
  // Released by hand because a by-value parameter may otherwise live until the end of the caller's
  // full expression.
  cancel.reset();
  return outcome;
}

}  // namespace torvane
