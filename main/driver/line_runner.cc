/*
 * Runs queued lines one at a time on a thread of its own while another thread adds them with
 * push(). mutex_ guards the queue, awaiting_signals_ and a pending reply; changed_ wakes the
 * runner for a new item or that reply, and room_ wakes a push() held back by a full queue. run()
 * takes the front item; for a peer-paced command, run_command() also pulls signals from anywhere
 * in the queue until the reply is in.
 */
#include "main/driver/line_runner.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "main/driver/output.h"

namespace torvane::driver {
namespace {

// Hands the command to the dispatcher; `answered` gets its reply, or the not-found text.
void start_command(App& app, RecordingShell& shell, const std::string& name, Body body,
                   std::function<void(Reply)> answered) {
  // Shared because either the responder or the not-found branch below may answer, the latter after
  // the invocation has been moved away.
  auto sink = std::make_shared<std::function<void(Reply)>>(std::move(answered));
  Invocation invocation{name, std::move(body), Responder([sink](Reply reply) { (*sink)(std::move(reply)); })};
  bool taken = false;
  shell.run_on_ui([&] { taken = app.dispatcher.invoke_handler(std::move(invocation)); });
  if (!taken) (*sink)(Reply::failure(command_not_found_text(name)));
}

}  // namespace

Reply::Kind run_printed(App& app, RecordingShell& shell, const std::string& name, Body body) {
  // Set by the reply, which a command that is let go unanswered (an unknown name, the UI loop
  // ended) never sends. Shared, so that no reply could outlive what it writes.
  auto printed = std::make_shared<std::atomic<int>>(-1);
  Invocation invocation{name, std::move(body), Responder([printed](Reply reply) {
                          print_reply(reply);
                          printed->store(static_cast<int>(reply.kind));
                        })};
  // Not moved here: on false the same invocation still has to go to the UI thread.
  if (!app.dispatcher.invoke_task_here(invocation)) {
    shell.run_on_ui([&] { app.dispatcher.invoke_handler(std::move(invocation)); });
  }
  const int kind = printed->load();
  if (kind >= 0) return static_cast<Reply::Kind>(kind);
  print_error(command_not_found_text(name));
  return Reply::Kind::Failure;
}

LineRunner::LineRunner(App& app, RecordingShell& shell, EventLedger& ledger)
    : app_(app), shell_(shell), ledger_(ledger), thread_([this] { run(); }) {}

void LineRunner::push(DriverItem item) {
  std::unique_lock lock(mutex_);
  if (!is_signal(item) && queue_.size() >= kQueued) room_.wait(lock, [&] { return has_room(); });
  queue_.push_back(std::move(item));
  changed_.notify_all();
}

void LineRunner::finish() {
  if (!thread_.joinable()) return;
  // The End item queues behind all earlier lines, so they run first. A second call, as from the
  // destructor, finds the thread joined and returns.
  push(DriverItem{});
  thread_.join();
}

DriverItem LineRunner::take(std::unique_lock<std::mutex>& lock) {
  changed_.wait(lock, [&] { return !queue_.empty(); });
  DriverItem item = std::move(queue_.front());
  queue_.pop_front();
  made_room();
  return item;
}

// push() begins to wait at 256 queued items and goes on at 128, or at 255 while awaiting_signals_
// is set.
bool LineRunner::has_room() const { return queue_.size() <= (awaiting_signals_ ? kQueued - 1 : kQueued / 2); }

void LineRunner::made_room() {
  if (has_room()) room_.notify_all();
}

bool LineRunner::is_signal(const DriverItem& item) const {
  return item.kind == DriverItem::Kind::Command && app_.dispatcher.pacing(item.text) == CommandRow::Pacing::Signal;
}

std::deque<DriverItem>::iterator LineRunner::queued_signal() {
  return std::find_if(queue_.begin(), queue_.end(), [this](const DriverItem& item) { return is_signal(item); });
}

void LineRunner::run_command(DriverItem& item) {
  if (app_.dispatcher.pacing(item.text) != CommandRow::Pacing::PeerPaced) {
    run_printed(app_, shell_, item.text, std::move(item.body));
    return;
  }
  std::optional<Reply> reply;  // under mutex_
  start_command(app_, shell_, item.text, std::move(item.body), [this, &reply](Reply answer) {
    std::lock_guard lock(mutex_);
    reply = std::move(answer);
    changed_.notify_all();
  });
  // Locked only after the start: start_command may answer on this very thread, and the callback
  // takes mutex_ itself.
  std::unique_lock lock(mutex_);
  awaiting_signals_ = true;
  made_room();
  for (;;) {
    changed_.wait(lock, [&] { return reply || queued_signal() != queue_.end(); });
    // The reply wins over signals still queued; those stay and run in their turn.
    if (reply) break;
    auto at = queued_signal();
    DriverItem signal = std::move(*at);
    queue_.erase(at);
    made_room();
    // Unlocked so that push() and the reply's callback can get in. The signal was moved out and
    // erased first, since a push invalidates deque iterators.
    lock.unlock();
    run_printed(app_, shell_, signal.text, std::move(signal.body));
    lock.lock();
  }
  awaiting_signals_ = false;
  Reply answer = std::move(*reply);
  lock.unlock();
  print_reply(answer);
}

void LineRunner::run() {
  for (;;) {
    DriverItem item;
    {
      std::unique_lock lock(mutex_);
      item = take(lock);
    }
    switch (item.kind) {
      case DriverItem::Kind::End:
        return;
      case DriverItem::Kind::Print:
        print_line(item.text);
        break;
      case DriverItem::Kind::Dialog:
        shell_.queue_dialog_answer(item.text);
        break;
      case DriverItem::Kind::Wait:
        // A timeout only prints an error; the following lines still run.
        if (!ledger_.wait(item.text, item.timeout)) print_error("timed out waiting for " + item.text);
        break;
      case DriverItem::Kind::Command:
        run_command(item);
        break;
    }
  }
}

}  // namespace torvane::driver
