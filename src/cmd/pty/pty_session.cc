/*
 * Starts, re-attaches and ends terminal sessions kept in a table by id, and keeps the flow control
 * between their output and the page. A start opens a terminal with its child, has the IO loop read
 * the output into a chunk queue, puts the session in the table and then starts a pump thread on
 * that queue. Attaches, acknowledgements and closes change the shared flow fields under the flow
 * lock and wake the waiters afterwards. Ending a session closes its flow and writer at once and
 * leaves the reaping, which can wait, to a thread of the state.
 */
#include <thread>
#include <vector>

#include "cmd/pty/pty_flow.h"
#include "cmd/pty/pty_state.h"
#include "util/one_shot_signal.h"
#include "util/id.h"

namespace torvane {

PtyState::~PtyState() {
  table->outlet->close();
  // Sessions are moved out under the lock and shut down after it, because a shutdown that gets no
  // thread reaps the child right here. `threads` is still alive in this body, so it can take the
  // disposals.
  std::vector<std::unique_ptr<PtySession>> sessions;
  {
    std::lock_guard lock(table->mutex);
    for (auto& [id, session] : table->sessions) sessions.push_back(std::move(session));
    // The moved-from entries are null, so they go under the same lock; a lookup would otherwise
    // dereference one.
    table->sessions.clear();
  }
  for (auto& session : sessions) shutdown_pty_session(*this, std::move(session));
}

// Returns a share of the block, not the session, so the caller can go on using it after the
// session has left the table. An unknown id gives null.
std::shared_ptr<PtyShared> find_pty_session(PtyState& state, std::string_view id) {
  std::lock_guard lock(state.table->mutex);
  auto it = state.table->sessions.find(id);
  return it == state.table->sessions.end() ? nullptr : it->second->shared;
}

Result<void> check_pty_id(std::string_view id) {
  TV_TRY(validate_id(id));
  if (!id.starts_with("pty-")) return fail("invalid pty id");
  return {};
}

PtySize clamp_pty_size(std::uint16_t cols, std::uint16_t rows) {
  // The parameters come columns first but `PtySize` takes rows first. For example, cols 0 and rows
  // 5000 give 1000 rows and 2 columns.
  return PtySize{std::clamp<std::uint16_t>(rows, 1, 1000), std::clamp<std::uint16_t>(cols, 2, 2000)};
}

void attach_output_channel(PtyShared& shared, std::shared_ptr<OutputSink> sink) {
  // Declared outside the locked scope so that the replaced sink is destroyed after the flow lock
  // is released; a `ChannelSink` releases its channel in its destructor.
  std::shared_ptr<OutputSink> old;
  {
    std::lock_guard lock(shared.flow);
    old = std::exchange(shared.sink, std::move(sink));
    // Bytes sent to the previous sink must not count against the new one, or the pump could stay
    // stopped at a full window.
    shared.unacked = 0;
  }
  shared.flow_signal.notify_all();
}

void detach_output_channel(PtyShared& shared) {
  std::shared_ptr<OutputSink> old;
  {
    std::lock_guard lock(shared.flow);
    old = std::move(shared.sink);
    shared.sink.reset();
    shared.unacked = 0;
  }
  shared.flow_signal.notify_all();
}

void acknowledge_pty_output(PtyShared& shared, std::uint64_t bytes) {
  {
    std::lock_guard lock(shared.flow);
    // Compared before subtracting because the count is unsigned and would wrap. With 100 unacked,
    // an acknowledgement of 40 leaves 60 and one of 150 leaves 0.
    shared.unacked = bytes >= shared.unacked ? 0 : shared.unacked - bytes;
  }
  shared.flow_signal.notify_all();
}

void waive_output_credit(PtyState& state) {
  std::vector<std::shared_ptr<PtyShared>> flows;
  {
    std::lock_guard lock(state.table->mutex);
    // The flag is set and the sessions are listed under one lock, so a session being started is
    // either in the list or sees the flag when it is inserted.
    state.table->unmetered = true;
    for (auto& [id, session] : state.table->sessions) flows.push_back(session->shared);
  }
  for (auto& shared : flows) {
    {
      std::lock_guard lock(shared->flow);
      shared->unmetered = true;
    }
    shared->flow_signal.notify_all();
  }
}

namespace {

// The caller holds the table's mutex. The returned shares keep the writers usable after the lock
// is released, even if a session is dropped meanwhile.
std::vector<std::shared_ptr<PtyWriter>> session_writers(PtyTable& table) {
  std::vector<std::shared_ptr<PtyWriter>> writers;
  for (auto& [id, session] : table.sessions) {
    if (session->writer) writers.push_back(session->writer);
  }
  return writers;
}

}  // namespace

void bound_input_waits(PtyState& state) {
  std::vector<std::shared_ptr<PtyWriter>> writers;
  {
    std::lock_guard lock(state.table->mutex);
    state.table->input_bounded = true;
    writers = session_writers(*state.table);
  }
  for (auto& writer : writers) writer->bound_waits(kInputStall);
}

void end_terminal_writes(PtyState& state) {
  std::vector<std::shared_ptr<PtyWriter>> writers;
  {
    std::lock_guard lock(state.table->mutex);
    writers = session_writers(*state.table);
  }
  // Sessions stay in the table with their flow and child untouched; only the writers are closed,
  // outside the lock.
  for (auto& writer : writers) writer->close();
}

void close_output_flow(PtyShared& shared) {
  std::shared_ptr<OutputSink> old;
  {
    std::lock_guard lock(shared.flow);
    // Nothing here sets this back to false, and a second call finds no sink to drop, so a shutdown
    // followed by the disposal can both close the flow.
    shared.closed = true;
    old = std::move(shared.sink);
    shared.sink.reset();
  }
  shared.flow_signal.notify_all();
}

std::optional<std::uint32_t> reap_pty_child(PtySession& session) {
  if (session.reaped) return std::nullopt;
  // A child that has already exited keeps its own exit code; only one still running is killed.
  if (auto code = session.child.try_wait()) {
    session.reaped = true;
    return code;
  }
  session.child.kill();
  auto code = session.child.wait(kPtyReapBound);
  // Set even when the bounded wait brought no status, so a later call returns none instead of
  // killing and waiting again.
  session.reaped = true;
  return code;
}

void drop_pty_session(std::unique_ptr<PtySession> session) {
  if (!session) return;
  if (session->shared) close_output_flow(*session->shared);
  if (session->writer) session->writer->close();
  reap_pty_child(*session);
  // The reader and the writer hold duplicates of the master, and a terminal hangs up only when all
  // descriptors of its master are closed, so all three have to go.
  session->output.reset();
  session->writer.reset();
  session->master.reset();
  session->child = PtyChild();
  session->shared.reset();
}

// Null is accepted, which lets a caller pass on the result of a search that found nothing.
void shutdown_pty_session(PtyState& state, std::unique_ptr<PtySession> session) {
  if (!session) return;
  if (session->shared) close_output_flow(*session->shared);
  // A write waiting for the terminal to take its input ends now, not at the disposal.
  if (session->writer) session->writer->close();
  // Held apart from the body, so that when no thread starts the session is disposed of here.
  auto disposal = std::make_shared<std::unique_ptr<PtySession>>(std::move(session));
  if (!state.threads.start([disposal](std::stop_token) { drop_pty_session(std::move(*disposal)); })) {
    drop_pty_session(std::move(*disposal));
  }
}

Result<void> spawn_pty_session(Shell& shell, PtyState& state, std::string_view id, const PtyCommand& command,
                               std::uint16_t cols, std::uint16_t rows, std::uint32_t channel) {
  const std::shared_ptr<PtyTable> table = state.table;
  table->outlet->attach(shell);
  // Made first so that every failure below releases the channel with it.
  auto sink = std::make_shared<ChannelSink>(table->outlet, channel);
  TV_TRY(check_pty_id(id));
  {
    // Held through the attach and the resize so the session cannot be removed while it is in use.
    // The flow lock is taken inside it, which keeps the lock order.
    std::lock_guard lock(table->mutex);
    if (auto it = table->sessions.find(id); it != table->sessions.end()) {
      attach_output_channel(*it->second->shared, std::move(sink));
      // A size the terminal refuses keeps the one it has; the page is attached all the same.
      (void)resize_pty(it->second->master.get(), clamp_pty_size(cols, rows));
      return {};
    }
  }
  PtyPair pair = TV_TRY(open_pty(clamp_pty_size(cols, rows)));
  PtyChild child = TV_TRY(spawn_in_pty(pair, command, state.terminals));
  // Each step runs only if the one before succeeded and otherwise passes its error along, so
  // checking `pidfd` covers all four. If the reader's duplicate fails, `pidfd` carries that error
  // and the child's descriptor is not duplicated.
  auto writer_fd = dup_fd(pair.master.get());
  auto writer = writer_fd ? PtyWriter::open(std::move(*writer_fd)) : std::unexpected(writer_fd.error());
  auto reader_fd = writer ? dup_fd(pair.master.get()) : std::unexpected(writer.error());
  auto pidfd = reader_fd ? dup_fd(child.pidfd()) : std::unexpected(reader_fd.error());
  if (!pidfd) {
    // Released without a kill: the hang-up of the master ends it; reaped in the background.
    auto reaped = std::make_shared<PtyChild>(std::move(child));
    if (!state.threads.start([reaped](std::stop_token stop) {
          // The stop wakes the wait and leaves the child to the final exit's end of the terminals.
          auto [wake, woken] = make_signal(OnDrop::Silent);
          std::stop_callback on_stop(stop, [&wake] { wake.fire(); });
          while (!reaped->reaped() && !stop.stop_requested()) (void)reaped->wait(kPtyReapBound, woken.fd());
        })) {
      // No thread to wait for it: ended here, within the kill's grace.
      reaped->kill();
      (void)reaped->wait(kPtyReapBound);
    }
    return std::unexpected(pidfd.error());
  }

  auto session = std::make_unique<PtySession>();
  session->generation = state.next_generation.fetch_add(1);
  session->shared = std::make_shared<PtyShared>();
  attach_output_channel(*session->shared, std::move(sink));
  session->writer = std::move(*writer);
  session->master = std::move(pair.master);
  session->child = std::move(child);
  auto queue = std::make_shared<ChunkQueue>();
  auto output = read_pty_on_loop(state.io, std::make_unique<PtyReader>(std::move(*reader_fd), std::move(*pidfd)), queue);
  if (!output) {
    shutdown_pty_session(state, std::move(session));
    return std::unexpected(output.error());
  }
  session->output = std::move(*output);
  // Copied before the session moves into the table, since after that another thread may remove and
  // destroy it.
  auto shared = session->shared;
  const std::uint64_t generation = session->generation;
  {
    std::unique_lock lock(table->mutex);
    // Checked again because the lock was not held while the terminal was opened: two starts of one
    // id can both pass the first check, and the first to insert keeps the id. The lock is released
    // before the shutdown, which may reap in this thread.
    if (table->sessions.contains(id)) {
      lock.unlock();
      shutdown_pty_session(state, std::move(session));
      return {};
    }
    if (table->unmetered) {
      std::lock_guard flow(shared->flow);  // the table's lock before a flow lock
      shared->unmetered = true;
    }
    if (table->input_bounded) session->writer->bound_waits(kInputStall);
    table->sessions.emplace(std::string(id), std::move(session));
  }
  // The pump owns its queue, table and shared block, and a copy of the id, because the caller's
  // view may not outlive this call.
  auto pumping = state.threads.start([queue, table, id = std::string(id), shared = std::move(shared), generation](std::stop_token stop) {
    // The stop ends the pump where it waits: for output (the queue's end) or for credit (the flow's).
    std::stop_callback on_stop(stop, [&queue, &shared] {
      queue->close_sender();
      close_output_flow(*shared);
    });
    pty_output_pump(queue, table, id, shared, generation, stop);
  });
  if (!pumping) {
    // A session nobody pumps would keep its id and its child: it goes, and the start fails.
    std::unique_ptr<PtySession> removed;
    {
      std::lock_guard lock(table->mutex);
      // The generation guards against removing a successor: if this start got 4 and the id now
      // belongs to 5, the entry stays and `removed` remains null.
      if (auto it = table->sessions.find(id); it != table->sessions.end() && it->second->generation == generation) {
        removed = std::move(it->second);
        table->sessions.erase(it);
      }
    }
    shutdown_pty_session(state, std::move(removed));
    return std::unexpected(pumping.error());
  }
  return {};
}

}  // namespace torvane
