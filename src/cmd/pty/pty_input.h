// A terminal's input side. One write goes in at a time, in chunks as the terminal takes them;
// a write waits for room without blocking anything but later writes: an interrupt (a write
// holding Ctrl-C) or the session's end wakes it at once, so neither is held behind a paste the
// terminal cannot take.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/pty/pty.h"
#include "util/error.h"

namespace torvane {

class PtyWriter {
 public:
  // Takes the master's descriptor (made non-blocking; the other users of the terminal wait for
  // readiness before each read). Fails when no wake-up descriptor can be had.
  static Result<std::shared_ptr<PtyWriter>> open(Fd master);

  enum class Wrote { All, Interrupted, Closed };
  // Writes `bytes` in order after the writes before it. A write that holds Ctrl-C first cuts
  // the one in progress short (the rest of that input is dropped, as the terminal's line
  // discipline drops its queued input at the interrupt). Where the terminal takes Ctrl-C as an
  // interrupt, its unread input is then flushed, what comes before the last Ctrl-C is not
  // written, and the Ctrl-C goes in at once; where it keeps its input, the foreground group is
  // signalled in its place. After `close` nothing more is written. The error is the system's,
  // EAGAIN for a Ctrl-C that the stall bound ended before it went in.
  Result<Wrote> write(std::string_view bytes);

  // The session has ended: a waiting write returns Closed at once, later ones do nothing.
  void close();

  // Nobody is left to wait for the input (the caller's input has ended): from now on a write
  // that the terminal takes nothing of for `stall` ends there as after `close`, while a
  // terminal that keeps reading still gets all of it.
  void bound_waits(std::chrono::milliseconds stall);

 private:
  PtyWriter(Fd master, Fd wake) : fd_(std::move(master)), wake_(std::move(wake)) {}
  void wake_writer();

  std::mutex lock_;  // held by the write in progress
  Fd fd_;
  Fd wake_;  // an eventfd, readable after an interrupt or the close
  std::atomic<std::uint64_t> interrupts_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int> stall_ms_{-1};  // poll's timeout: none until `bound_waits`
};

}  // namespace torvane
