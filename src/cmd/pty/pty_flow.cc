/*
 * Moves terminal output from a non-waiting reader to a pump that may wait. LoopPtyReader puts each
 * read on the ChunkQueue and pauses when it is full; pty_output_pump merges chunks into a batch,
 * passes it through marker_step, then flow_step. The end takes the same path: destroying the
 * reader closes the sender, the pump drains what is queued, and end_session removes the session.
 * The queue, marker, flow and table locks are taken one at a time here, so keep them unnested.
 */
#include "cmd/pty/pty_flow.h"

#include "util/bounded_wait.h"
#include "util/json_append.h"
#include "util/utf8_stream.h"

namespace torvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The session leaves the table only when it is still this pump's generation; only then is
// "pty-exit" sent, after the child was reaped.
void end_session(ChunkQueue& queue, PtyTable& table, const std::string& id, PtyShared& shared,
                 std::uint64_t generation) {
  // Goes first so that a reader paused on a full queue is resumed, has its next put refused and
  // ends.
  queue.close_receiver();
  {
    std::lock_guard lock(shared.marker_lock);
    MarkerState& markers = shared.marker_state;
    // The rest of a character split at the last batch can no longer come, so its held bytes become
    // one replacement, shown only if a marker is still pending.
    if (!markers.carry.empty()) {
      markers.carry.clear();
      if (!markers.markers.empty()) emit_pty_output(*table.outlet, id, kReplacement);
    }
  }
  std::unique_ptr<PtySession> removed;
  {
    std::lock_guard lock(table.mutex);
    // The id may by now belong to a newer session, which an erase by id alone would remove. The
    // session is moved out under the lock, so reaping does not hold up other users of the table.
    if (auto it = table.sessions.find(id); it != table.sessions.end() && it->second->generation == generation) {
      removed = std::move(it->second);
      table.sessions.erase(it);
    }
  }
  if (!removed) return;
  const std::optional<std::uint32_t> code = reap_pty_child(*removed);
  drop_pty_session(std::move(removed));
  struct PtyExit {
    std::string_view id;
    std::optional<std::uint32_t> code;
  };
  static const json::OutFields<PtyExit> fields{
      .fields = {json::out_field("id", &PtyExit::id), json::out_field("code", &PtyExit::code)},
  };
  table.outlet->emit("pty-exit", json::record_text(PtyExit{id, code}, fields));
}

// Scans the previous tail plus the new text, so a marker split between two batches is still found.
// A 30-byte marker, ':', a three-digit status and a line end take 35 bytes, well within the 64
// kept.
void marker_step(ShellOutlet& outlet, const std::string& id, PtyShared& shared, std::string_view batch) {
  std::lock_guard lock(shared.marker_lock);
  MarkerState& state = shared.marker_state;
  drop_expired_markers(state.markers, MarkerClock::now());
  // Carry and tail may go stale while nothing is pending; push_marker clears them before the next
  // first marker.
  if (state.markers.empty()) return;
  const std::string text = decode_utf8_stream(state.carry, batch);
  const std::string scan = state.tail + text;
  std::erase_if(state.markers, [&](const PendingMarker& pending) { return marker_seen(scan, pending.marker); });
  state.tail = std::string(scan_tail(scan));
  // Emitted under the marker lock: a marker pushed meanwhile waits for this batch to go out.
  if (!text.empty()) emit_pty_output(outlet, id, text);
}

// False when the flow is closed (or a stop is asked) and the session is over.
bool flow_step(PtyShared& shared, const std::string& batch, const std::stop_token& stop) {
  std::unique_lock lock(shared.flow);
  for (;;) {
    if (shared.closed) return false;
    // Without a sink the batch is dropped but counts as handled, so the terminal goes on being
    // drained.
    if (!shared.sink) return true;
    // Any credit left admits the whole batch, so unacked can pass the window by almost one batch.
    if (shared.unacked < kPtyFlowWindow || shared.unmetered) {
      // Counted before the lock is let go, so an acknowledgement that arrives during the send
      // finds these bytes already in the count.
      shared.unacked += batch.size();
      std::shared_ptr<OutputSink> sink = shared.sink;
      lock.unlock();
      if (!sink->send_raw_output(batch)) {
        lock.lock();
        // Another sink may have been installed during the send; only the one that failed is
        // removed, and a successor keeps its own count.
        if (shared.sink == sink) {
          shared.sink.reset();
          shared.unacked = 0;
        }
      }
      return true;
    }
    const auto sendable = [&] {
      return shared.closed || !shared.sink || shared.unacked < kPtyFlowWindow || shared.unmetered;
    };
    if (wait_until_ready(shared.flow_signal, lock, stop, std::nullopt, sendable) == WaitEnd::Stopped) return false;
  }
}

}  // namespace

// On Full or ReceiverGone the chunk is not moved from, so the caller still holds it and can offer
// it again.
ChunkQueue::Put ChunkQueue::try_put(std::string& chunk) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_) return Put::ReceiverGone;
  if (chunks_.size() >= kPtyQueueChunks) {
    // Set under the same lock as the size test, so no take can slip in between and leave the
    // sender paused.
    room_wanted_ = true;
    return Put::Full;
  }
  chunks_.push_back(std::move(chunk));
  changed_.notify_all();
  return Put::Queued;
}

void ChunkQueue::on_room(std::function<void()> room) {
  std::lock_guard lock(mutex_);
  room_ = std::move(room);
}

void ChunkQueue::tell_room(std::unique_lock<std::mutex>& held) {
  // With no callback set the wish stays recorded for a later take. It is cleared before the call,
  // and the callback is copied, because both may change while the lock is released.
  if (!room_wanted_ || !room_) return;
  room_wanted_ = false;
  std::function<void()> room = room_;
  held.unlock();
  room();
  held.lock();
}

ChunkQueue::Took ChunkQueue::take(std::string& out, const std::stop_token& stop, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return !chunks_.empty() || sender_gone_; };
  switch (wait_until_ready(changed_, lock, stop, deadline, ready)) {
    case WaitEnd::Ready:
      break;
    case WaitEnd::TimedOut:
      return Took::TimedOut;
    case WaitEnd::Stopped:
      return Took::SenderGone;
  }
  // The sender's end is reported only once the queue is empty, so chunks queued before it are
  // still delivered.
  if (chunks_.empty()) return Took::SenderGone;
  out = std::move(chunks_.front());
  chunks_.pop_front();
  changed_.notify_all();
  tell_room(lock);
  return Took::Chunk;
}

ChunkQueue::Took ChunkQueue::try_take(std::string& out) {
  std::unique_lock lock(mutex_);
  if (chunks_.empty()) return sender_gone_ ? Took::SenderGone : Took::TimedOut;
  out = std::move(chunks_.front());
  chunks_.pop_front();
  changed_.notify_all();
  tell_room(lock);
  return Took::Chunk;
}

void ChunkQueue::close_sender() {
  std::lock_guard lock(mutex_);
  sender_gone_ = true;
  changed_.notify_all();
}

void ChunkQueue::close_receiver() {
  std::unique_lock lock(mutex_);
  receiver_gone_ = true;
  chunks_.clear();
  changed_.notify_all();
  tell_room(lock);  // a paused sender learns that nobody takes any more
}

namespace {

// The loop's side of a terminal: one read per call, a chunk that did not fit held until there
// is room. Its end closes the queue's sender, which ends the pump.
struct LoopPtyReader {
  LoopPtyReader(std::unique_ptr<PtyReader> reader, std::shared_ptr<ChunkQueue> queue)
      : reader(std::move(reader)), queue(std::move(queue)) {}
  LoopPtyReader(const LoopPtyReader&) = delete;
  ~LoopPtyReader() {
    reader.reset();  // the reader's descriptors go before the pump learns the end
    queue->close_sender();
  }

  // A chunk held from an earlier call goes first; only then is the terminal read again.
  WatchNext step() {
    if (held.empty()) {
      std::size_t got = 0;
      switch (reader->read_now(std::span<char>(buffer.data(), buffer.size()), got)) {
        case PtyReader::Step::Nothing:
          return WatchNext::Again;
        case PtyReader::Step::End:
          return WatchNext::End;
        case PtyReader::Step::Chunk:
          break;
      }
      held.assign(buffer.data(), got);
    }
    switch (queue->try_put(held)) {
      case ChunkQueue::Put::Queued:
        // The put moved from this string, which leaves its content unspecified; step relies on
        // empty meaning that nothing is held.
        held.clear();
        return WatchNext::More;
      case ChunkQueue::Put::Full:
        return WatchNext::Pause;
      case ChunkQueue::Put::ReceiverGone:
        break;
    }
    return WatchNext::End;
  }

  std::unique_ptr<PtyReader> reader;
  std::shared_ptr<ChunkQueue> queue;
  std::string buffer = std::string(kPtyReadSize, '\0');
  std::string held;
};

}  // namespace

Result<std::unique_ptr<FdWatch>> read_pty_on_loop(IoLoop& io, std::unique_ptr<PtyReader> reader,
                                                  std::shared_ptr<ChunkQueue> queue) {
  Fd readiness = TV_TRY(reader->readiness());
  // The callback's capture keeps the reader alive after this function returns. When the last owner
  // goes, the destructor closes the sender and so ends the pump.
  auto loop_reader = std::make_shared<LoopPtyReader>(std::move(reader), queue);
  auto watch = TV_TRY(io.watch_readable(std::move(readiness), [loop_reader] { return loop_reader->step(); }));
  queue->on_room(watch->resumer());
  return watch;
}

void pty_output_pump(std::shared_ptr<ChunkQueue> queue, std::shared_ptr<PtyTable> table, std::string id,
                     std::shared_ptr<PtyShared> shared, std::uint64_t generation, std::stop_token stop) {
  // The session leaves the table on every way out of the pump, a throw (bad_alloc) included,
  // so its id never stays taken by a session nobody pumps.
  struct Ending {
    ChunkQueue& queue;
    PtyTable& table;
    const std::string& id;
    PtyShared& shared;
    std::uint64_t generation;
    ~Ending() {
      try {
        end_session(queue, table, id, shared, generation);
      } catch (...) {
        // An exception leaving a destructor would terminate the process; the reader is at least
        // told to stop.
        queue.close_receiver();
      }
    }
  } ending{*queue, *table, id, *shared, generation};
  std::optional<Clock::time_point> last_handoff;
  std::string batch, chunk;
  for (;;) {
    if (queue->take(batch, stop) == ChunkQueue::Took::SenderGone) break;
    // Batches are spaced from the last handoff. After one at 100 ms, a chunk at 103 ms gathers
    // more until 108 ms, while one at 120 ms takes along only what is already queued.
    const std::optional<Clock::time_point> deadline =
        last_handoff ? std::optional<Clock::time_point>(*last_handoff + kPtyBatchInterval) : std::nullopt;
    bool reader_gone = false;
    // Tested before a chunk is added: a batch of 65,535 bytes still takes one more read of 16,384,
    // so 81,919 is the most.
    while (batch.size() <= kPtyBatchLimit) {
      ChunkQueue::Took took = queue->try_take(chunk);
      if (took == ChunkQueue::Took::TimedOut && deadline && Clock::now() < *deadline) took = queue->take(chunk, stop, deadline);
      if (took == ChunkQueue::Took::Chunk) {
        batch += chunk;
        continue;
      }
      reader_gone = took == ChunkQueue::Took::SenderGone;
      break;
    }
    // Scanned before flow_step, which may wait long for credit, so a finished command is noticed
    // without waiting for its own batch to be acknowledged.
    marker_step(*table->outlet, id, *shared, batch);
    if (!flow_step(*shared, batch, stop)) break;
    // Tested only after both steps, so the last batch still goes out.
    if (reader_gone) break;
    last_handoff = Clock::now();
  }
}

bool emit_pty_output(ShellOutlet& outlet, std::string_view id, std::string_view text) {
  struct PtyOutput {
    std::string_view id;
    std::string_view data;
  };
  static const json::OutFields<PtyOutput> fields{
      .fields = {json::out_field("id", &PtyOutput::id), json::out_field("data", &PtyOutput::data)},
  };
  std::string payload;
  payload.reserve(text.size() + id.size() + 24);
  json::append_record(payload, PtyOutput{id, text}, fields);
  return outlet.emit("pty-output", std::move(payload));
}

// The status and line end tell the result from the shell's echo of the typed line: `MARKER:0\r`
// matches, `MARKER:$?"` does not. A status cut off at the end of the scan does not match yet, and
// the tail brings it back with the next batch.
bool marker_seen(std::string_view scan, std::string_view marker) {
  // An empty marker would be found at the same place again and again, and the loop could not
  // advance.
  if (marker.empty()) return false;
  for (std::size_t at = scan.find(marker); at != std::string_view::npos; at = scan.find(marker, at + marker.size())) {
    std::size_t pos = at + marker.size();
    if (pos >= scan.size() || scan[pos] != ':') continue;
    ++pos;
    while (pos < scan.size() && ((scan[pos] >= '0' && scan[pos] <= '9') || scan[pos] == '-')) ++pos;
    if (pos < scan.size() && (scan[pos] == '\r' || scan[pos] == '\n')) return true;
  }
  return false;
}

std::string_view scan_tail(std::string_view text) {
  if (text.size() <= kPtyTailBytes) return text;
  // For 100 bytes the cut is at 36; if bytes 36 and 35 are continuation bytes and 34 starts the
  // character, 66 bytes are kept.
  std::size_t start = text.size() - kPtyTailBytes;
  // Up to three continuation bytes may belong to the character that starts before the cut.
  for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++back) {
    --start;
  }
  return text.substr(start);
}

}  // namespace torvane
