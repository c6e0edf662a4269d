/*
 * Stands in for a desktop shell by running posted work on one thread and noting down what the core
 * asks for. Callers on any thread put work in a queue that the UI loop takes from in order, while
 * events, channel sends, window operations and dialogs are handled on the calling thread. One
 * mutex guards the queue and the recorded state, and neither posted work nor an observer is called
 * while it is held. Once stopping is set, the loop drains what is queued and takes nothing more.
 */
#include "platform/shell/recording_shell.h"

#include <cassert>
#include <atomic>
#include <memory>
#include <system_error>

#include "util/unicode.h"

namespace torvane {

RecordingShell::RecordingShell(History history) : history_(history) {
  // The loop waits on a condition variable that knows nothing of the stop token, so this callback
  // turns a stop request into `stopping_` and a wake. Setting the flag under the mutex keeps the
  // wake from falling between the loop's check and its sleep.
  auto started = ui_thread_.start([this](std::stop_token stop) {
    std::stop_callback end(stop, [this] {
      {
        std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      ui_wake_.notify_all();
    });
    ui_loop();
  });
  if (!started) {
    throw std::system_error(started.error().os_code, std::generic_category(), "the UI thread did not start");
  }
}

RecordingShell::~RecordingShell() { end_ui_loop(); }

void RecordingShell::end_ui_loop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ui_wake_.notify_all();
  // Called from work on the UI thread, this only marks the end, since a thread cannot join itself;
  // the loop returns once the queue is empty.
  if (!on_ui_thread()) ui_thread_.stop();
}

void RecordingShell::ui_loop() {
  ui_id_.store(std::this_thread::get_id());
  std::unique_lock lock(mutex_);
  while (true) {
    ui_wake_.wait(lock, [&] { return stopping_ || !ui_queue_.empty(); });
    // An empty queue after the wait means `stopping_` is set. With two works still queued at that
    // moment, both run and the third pass returns.
    if (ui_queue_.empty()) return;
    auto work = std::move(ui_queue_.front());
    ui_queue_.pop_front();
    lock.unlock();
    work();
    // Destroys the closure before the lock is taken again: its captures may call back into the
    // shell, and the mutex is not recursive.
    work = nullptr;
    lock.lock();
  }
}

void RecordingShell::set_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void RecordingShell::queue_dialog_answer(std::string answer) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(answer));
}

void RecordingShell::set_page_open(bool open) {
  std::lock_guard lock(mutex_);
  page_open_ = open;
}

void RecordingShell::set_tray_failure(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  tray_failure_ = std::move(failure);
}

void RecordingShell::run_on_ui(const std::function<void()>& work) {
  // Waiting here for queued work would block the very loop that has to run it.
  if (on_ui_thread()) {
    work();
    return;
  }
  // Marked once the work has run, or was dropped unrun (the loop has ended): either ends the
  // wait. An atomic waited on rather than a promise, whose one-time set costs a wake of its own.
  auto done = std::make_shared<std::atomic<int>>(0);
  struct Finish {
    explicit Finish(std::shared_ptr<std::atomic<int>> mark) : done(std::move(mark)) {}
    Finish(const Finish&) = delete;
    Finish& operator=(const Finish&) = delete;
    ~Finish() {
      done->store(1);
      done->notify_one();
    }
    // Shared with the waiter, which may see the 1 and return before `notify_one` is called; this
    // reference keeps the atomic alive until then.
    std::shared_ptr<std::atomic<int>> done;
  };
  // `std::function` needs a copyable callable, hence the shared `Finish`. `work` can be captured
  // by reference because the caller stays until the mark is set.
  post_ui([&work, finish = std::make_shared<Finish>(done)] { work(); });
  while (done->load() == 0) done->wait(0);
}

void RecordingShell::post_ui(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) ui_queue_.push_back(std::move(work));
  }
  // Work not taken goes here, outside the lock.
  work = nullptr;
  ui_wake_.notify_one();
}

bool RecordingShell::on_ui_thread() const { return std::this_thread::get_id() == ui_id_.load(); }

bool RecordingShell::emit(std::string_view event, std::string payload_json) {
  if (!is_valid_event_name(event)) return false;
  Event recorded{std::string(event), std::move(payload_json)};
  std::function<void(const Event&)> observer;
  {
    std::lock_guard lock(mutex_);
    if (!page_open_) return false;
    if (history_ == History::Kept) events_.push_back(recorded);
    // Copied under the lock and called after it, so the observer may use the shell itself. Events
    // emitted from different threads can therefore reach it in another order than `events_` holds.
    observer = observer_.event;
  }
  if (observer) observer(recorded);
  return true;
}

bool RecordingShell::channel_send(std::uint32_t channel, std::string bytes) {
  ChannelSend recorded{channel, std::move(bytes)};
  std::function<void(const ChannelSend&)> observer;
  {
    std::lock_guard lock(mutex_);
    if (history_ == History::Kept) channel_sends_.push_back(recorded);
    observer = observer_.channel;
  }
  if (observer) observer(recorded);
  return true;
}

void RecordingShell::channel_release(std::uint32_t) {}

bool RecordingShell::window_operation(const char* name) {
  std::lock_guard lock(mutex_);
  return record_window_operation(name);
}

bool RecordingShell::record_window_operation(const char* name) {
  if (history_ == History::Kept) window_operations_.emplace_back(name);
  return true;
}

bool RecordingShell::window_exists() { return true; }
bool RecordingShell::window_show() {
  std::lock_guard lock(mutex_);
  window_visible_ = true;
  return record_window_operation("show");
}
bool RecordingShell::window_hide() {
  std::lock_guard lock(mutex_);
  window_visible_ = false;
  return record_window_operation("hide");
}
bool RecordingShell::window_unminimise() { return window_operation("unminimise"); }
bool RecordingShell::window_minimise() { return window_operation("minimise"); }
bool RecordingShell::window_focus() { return window_operation("focus"); }
bool RecordingShell::window_visible() {
  std::lock_guard lock(mutex_);
  return window_visible_;
}

void RecordingShell::request_exit(std::optional<int> code) {
  std::function<void(std::optional<int>)> observer;
  {
    std::lock_guard lock(mutex_);
    if (history_ == History::Kept) exit_requests_.push_back(code);
    observer = observer_.exit;
  }
  if (observer) observer(code);
}

Result<void> RecordingShell::create_tray(TrayMenu tray) {
  std::lock_guard lock(mutex_);
  tray_ = std::move(tray);
  // The failure is not used up: later calls fail too until `set_tray_failure` clears it.
  if (tray_failure_) return fail(*tray_failure_);
  return {};
}

std::optional<std::string> RecordingShell::message_blocking(const MessageDialog& dialog) {
  // On the UI thread a real dialog would wait for the loop it blocks.
  assert(!on_ui_thread());
  std::optional<std::string> answer;
  std::function<void(const MessageDialog&, const std::optional<std::string>&)> observer;
  {
    std::lock_guard lock(mutex_);
    if (history_ == History::Kept) dialogs_.push_back(dialog);
    observer = observer_.dialog;
    // After the loop's end nobody can answer: the dialog is closed at once.
    if (!stopping_ && !dialog_answers_.empty()) {
      std::string wanted = to_lower(dialog_answers_.front());
      // One answer goes per dialog, even when it matches no button.
      dialog_answers_.pop_front();
      for (const auto& label : dialog.buttons) {
        if (to_lower(label) == wanted) answer = label;
      }
      // A role counts only when no label matched: "ok" picks "Delete" from Delete and Cancel, but
      // "OK" from Cancel and OK.
      if (!answer && !dialog.buttons.empty() &&
          (wanted == "ok" || wanted == "yes" || wanted == "accept")) {
        answer = dialog.buttons.front();
      }
    }
  }
  if (observer) observer(dialog, answer);
  return answer;
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<RecordingShell::ChannelSend> RecordingShell::channel_sends() const {
  std::lock_guard lock(mutex_);
  return channel_sends_;
}
std::vector<std::string> RecordingShell::window_operations() const {
  std::lock_guard lock(mutex_);
  return window_operations_;
}
std::vector<std::optional<int>> RecordingShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}
std::vector<MessageDialog> RecordingShell::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}
std::optional<TrayMenu> RecordingShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

}  // namespace torvane
