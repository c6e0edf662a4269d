// A terminal's output on its way to the page: the reader on the I/O loop puts each read on a
// bounded queue; the pump gathers batches, scans them for document-command markers while one is
// pending ("pty-output"), sends the raw bytes under the credit window, and ends the session when
// the reader is gone ("pty-exit").
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cmd/pty/pty_state.h"
#include "platform/io/io_loop.h"

namespace torvane {

inline constexpr std::size_t kPtyReadSize = 16'384;
inline constexpr std::size_t kPtyQueueChunks = 32;
inline constexpr std::size_t kPtyBatchLimit = 65'535;
inline constexpr std::chrono::milliseconds kPtyBatchInterval{8};
inline constexpr std::size_t kPtyTailBytes = 64;

// A first-in first-out queue of at most 32 chunks between one sender and one receiver, each of
// which can let go: the receiver still gets what was queued, then learns the sender is gone; the
// sender's next put fails once the receiver is gone. The sender never waits for room.
class ChunkQueue {
 public:
  enum class Took { Chunk, TimedOut, SenderGone };
  enum class Put { Queued, Full, ReceiverGone };

  // Queues the chunk (moved from) unless the queue is full; after a Full, `room` (see below)
  // is called once the receiver takes one or lets go.
  Put try_put(std::string& chunk);
  // What a sender that does not wait is told when there is room again; called without the lock.
  void on_room(std::function<void()> room);
  // Waits until a chunk, the sender's end, a stop asked through `stop` (taken as the sender's
  // end) or (when given) the deadline.
  Took take(std::string& out, const std::stop_token& stop,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Takes without waiting; TimedOut when nothing is queued and the sender is there.
  Took try_take(std::string& out);
  void close_sender();
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  // Calls `room_` when a sender was told Full; `held` is the caller's lock, let go meanwhile.
  void tell_room(std::unique_lock<std::mutex>& held);

  std::deque<std::string> chunks_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
  bool room_wanted_ = false;
  std::function<void()> room_;
};

// Reads the terminal on the loop into the queue, pausing while the queue is full; the queue's
// sender is closed when the reading ends or the watch lets go of it.
Result<std::unique_ptr<FdWatch>> read_pty_on_loop(IoLoop& io, std::unique_ptr<PtyReader> reader,
                                                  std::shared_ptr<ChunkQueue> queue);
// Ends at the reader's end, the flow's close, or a stop asked through `stop`.
void pty_output_pump(std::shared_ptr<ChunkQueue> queue, std::shared_ptr<PtyTable> table, std::string id,
                     std::shared_ptr<PtyShared> shared, std::uint64_t generation, std::stop_token stop);

bool emit_pty_output(ShellOutlet& outlet, std::string_view id, std::string_view text);

// True when the scan text holds the marker, ':', any run of digits and '-', then CR or LF.
bool marker_seen(std::string_view scan, std::string_view marker);

// The last 64 bytes of the text, moved back to the start of the character they cut (at most 67).
std::string_view scan_tail(std::string_view text);

}  // namespace torvane
