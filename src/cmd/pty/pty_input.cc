#include "cmd/pty/pty_input.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace torvane {
namespace {

// A chunk small enough that an interrupt is seen soon after the terminal has room again.
constexpr std::size_t kInputChunk = 4096;

}  // namespace

Result<std::shared_ptr<PtyWriter>> PtyWriter::open(Fd master) {
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail_os(errno);
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail_os(errno);
  return std::shared_ptr<PtyWriter>(new PtyWriter(std::move(master), std::move(wake)));
}

void PtyWriter::wake_writer() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);  // refused only when already readable: the writer wakes
}

void PtyWriter::close() {
  closed_ = true;
  wake_writer();
}

void PtyWriter::bound_waits(std::chrono::milliseconds stall) {
  stall_ms_ = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(stall.count(), 0, 60'000));
  wake_writer();  // a write waiting without a bound waits again with it
}

Result<PtyWriter::Wrote> PtyWriter::write(std::string_view bytes) {
  const std::size_t ctrl_c = bytes.rfind('\x03');
  // Counted before the lock is asked for: the write holding it sees the interrupt and lets go.
  if (ctrl_c != std::string_view::npos) {
    ++interrupts_;
    wake_writer();
  }
  std::lock_guard held(lock_);
  const std::uint64_t interrupts = interrupts_;
  // Bytes still to go in before the Ctrl-C has reached the terminal.
  std::size_t owed = ctrl_c == std::string_view::npos ? 0 : ctrl_c + 1;
  if (owed > 0 && !closed_) {
    // Modes that cannot be read leave the Ctrl-C a byte like any other.
    const CtrlC meaning = ctrl_c_meaning(fd_.get()).value_or(CtrlC::Byte);
    if (meaning != CtrlC::Byte) {
      // The interrupt drops the input before it that the program has not read, what precedes
      // it here included. A line discipline full of such input would take the Ctrl-C into its
      // buffer and never act on it, so room is made first, as the interrupt itself would.
      bytes.remove_prefix(ctrl_c);
      owed = 1;
      if (meaning == CtrlC::InterruptOnly || !flush_unread_input(fd_.get())) {
        // No room can be made: the group gets the signal the Ctrl-C stands for, and the
        // byte, which the discipline would not pass on, is not written.
        TV_TRY(signal_foreground(fd_.get(), SIGINT));
        bytes.remove_prefix(1);
        owed = 0;
      }
    }
  }
  bool hung_up = false;
  while (!bytes.empty()) {
    if (closed_) return Wrote::Closed;
    if (interrupts_ != interrupts) return Wrote::Interrupted;
    const ssize_t wrote = ::write(fd_.get(), bytes.data(), std::min(bytes.size(), kInputChunk));
    if (wrote > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
      owed -= std::min(owed, static_cast<std::size_t>(wrote));
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno != EAGAIN) return fail_os(errno);
    // No room while the terminal reports a hang-up: nobody will take the input.
    if (hung_up) return fail_os(EIO);
    pollfd waits[2] = {{fd_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(waits, 2, stall_ms_.load());
    if (ready < 0 && errno != EINTR) return fail_os(errno);
    // The terminal took nothing for the whole bound: input ends there, but a Ctrl-C that has
    // not gone in is not answered as sent.
    if (ready == 0) {
      if (owed > 0) return fail_os(EAGAIN);
      return Wrote::Closed;
    }
    if (waits[1].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof count);  // only to clear it; a lost read wakes the loop once more
    }
    hung_up = (waits[0].revents & (POLLHUP | POLLERR)) != 0;
  }
  return Wrote::All;
}

}  // namespace torvane
