// Running the driver's lines: each in order, once the one before has answered, on a thread of
// its own, so that the input is read on while a command waits. While a peer-paced command waits
// (a terminal write waiting for its output to be acknowledged), the signal commands queued
// (`pty_ack`, `pty_kill`, ...) run at once, ahead of the ordinary lines queued before them: a
// kill must not wait behind a line that waits for the paste.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/startup.h"
#include "main/driver/event_ledger.h"
#include "platform/shell/recording_shell.h"

namespace torvane::driver {

// Runs one command and prints its reply (or the not-found text), answering the reply's kind
// once it is out. The thread that made the reply prints it: a task runs on the calling thread
// itself, which would only wait for a pool thread; any other command runs on the UI thread,
// where it answers before the dispatcher returns.
Reply::Kind run_printed(App& app, RecordingShell& shell, const std::string& name, Body body);

// One line read, waiting for its turn.
struct DriverItem {
  enum class Kind { Print, Dialog, Wait, Command, End };
  Kind kind = Kind::End;
  std::string text;  // the line printed, the answer, the event or the command's name
  std::chrono::milliseconds timeout{0};
  Body body;
};

class LineRunner {
 public:
  LineRunner(App& app, RecordingShell& shell, EventLedger& ledger);
  ~LineRunner() { finish(); }
  LineRunner(const LineRunner&) = delete;
  LineRunner& operator=(const LineRunner&) = delete;

  // Waits while many lines are queued, so the input is not read far ahead of the work, until
  // half of them have run (the reader is woken once for many lines, not once a line); while a
  // peer-paced command waits, until any line has left, as the signals it waits for may come
  // behind the line being pushed. A signal never waits for room: it may be what frees the line
  // that holds the queue up.
  void push(DriverItem item);
  // Runs what is queued and ends the thread.
  void finish();

 private:
  static constexpr std::size_t kQueued = 256;

  DriverItem take(std::unique_lock<std::mutex>& lock);
  // Under mutex_: whether the reader may push an ordinary line it waits with, and the wake for
  // it once a line has left the queue.
  bool has_room() const;
  void made_room();
  bool is_signal(const DriverItem& item) const;
  // The first signal queued, however many ordinary lines wait before it; they keep their order.
  std::deque<DriverItem>::iterator queued_signal();
  void run_command(DriverItem& item);
  void run();

  App& app_;
  RecordingShell& shell_;
  EventLedger& ledger_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable room_;
  std::deque<DriverItem> queue_;
  bool awaiting_signals_ = false;  // a peer-paced command waits; under mutex_
  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace torvane::driver
