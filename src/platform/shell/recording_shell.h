// A shell without a display: a UI thread of its own, events and channel sends recorded (and
// passed to an observer), dialogs answered from a queue. Tests and the headless driver use it.
// The driver, which runs as long as its input lasts, keeps no history: its observer prints
// each event as it comes, and its memory stays that of the program it drives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/shell.h"
#include "util/thread_owner.h"

namespace torvane {

class RecordingShell final : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  struct ChannelSend {
    std::uint32_t channel;
    std::string bytes;
  };
  struct Observer {
    std::function<void(const Event&)> event;
    std::function<void(const ChannelSend&)> channel;
    std::function<void(const MessageDialog&, const std::optional<std::string>& answer)> dialog;
    std::function<void(std::optional<int>)> exit;
  };

  // What the shell keeps for the accessors below: every event, channel send, dialog, window
  // operation and exit request (tests), or nothing beyond the observer's call (the driver).
  enum class History { Kept, None };

  explicit RecordingShell(History history = History::Kept);
  ~RecordingShell() override;

  void set_observer(Observer observer);

  // Queues the answer to the next dialog: a button label (any case), or a role ("ok", "yes",
  // "accept" choose the first button; "cancel", "close" answer none).
  void queue_dialog_answer(std::string answer);
  void set_page_open(bool open);
  // The tray is kept also when it fails, as a built icon that nothing shows.
  void set_tray_failure(std::optional<std::string> failure);

  // Runs `work` on the UI thread and waits for it; does nothing once the UI loop has ended.
  void run_on_ui(const std::function<void()>& work);

  // Ends the UI loop, as a desktop shell's loop ends before its final exit: the work already
  // posted runs, later work is dropped and a dialog asked for from then on is answered none
  // at once. The destructor ends it too.
  void end_ui_loop();

  std::vector<Event> events() const;
  std::vector<ChannelSend> channel_sends() const;
  std::vector<std::string> window_operations() const;
  std::vector<std::optional<int>> exit_requests() const;
  std::vector<MessageDialog> dialogs() const;
  std::optional<TrayMenu> tray() const;

  void post_ui(std::function<void()> work) override;
  bool on_ui_thread() const override;
  bool emit(std::string_view event, std::string payload_json) override;
  bool channel_send(std::uint32_t channel, std::string bytes) override;
  void channel_release(std::uint32_t channel) override;
  bool window_exists() override;
  bool window_show() override;
  bool window_hide() override;
  bool window_unminimise() override;
  bool window_minimise() override;
  bool window_focus() override;
  bool window_visible() override;
  void request_exit(std::optional<int> code) override;
  Result<void> create_tray(TrayMenu tray) override;
  std::optional<std::string> message_blocking(const MessageDialog& dialog) override;

 private:
  void ui_loop();
  bool window_operation(const char* name);
  bool record_window_operation(const char* name);  // under `mutex_`

  const History history_;
  mutable std::mutex mutex_;
  std::condition_variable ui_wake_;
  std::deque<std::function<void()>> ui_queue_;
  bool stopping_ = false;  // the UI loop ends, or has ended
  std::atomic<std::thread::id> ui_id_{};

  Observer observer_;
  std::deque<std::string> dialog_answers_;
  bool page_open_ = true;
  std::optional<std::string> tray_failure_;
  std::vector<Event> events_;
  std::vector<ChannelSend> channel_sends_;
  std::vector<std::string> window_operations_;
  std::vector<std::optional<int>> exit_requests_;
  std::vector<MessageDialog> dialogs_;
  std::optional<TrayMenu> tray_;
  bool window_visible_ = true;
  // Last: the loop ends before what it touches goes.
  ThreadOwner ui_thread_{"recording shell UI"};
};


}  // namespace torvane
