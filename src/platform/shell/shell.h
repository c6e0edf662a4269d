// What the core needs of the desktop shell, and nothing more. The GTK shell implements it for
// the program; a recording shell implements it for tests and the headless driver.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace torvane {

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
  // Button labels, in the order shown. The last one is also what closing the dialog means
  // when it is labelled as a cancel; closing always answers none.
  std::vector<std::string> buttons;
  // The button that has the focus and that Enter answers; none: the last one, which refuses.
  // Only a dialog whose question the user asked (a delete they chose) makes another the default.
  std::optional<std::size_t> default_button;
};

// A name or path as a dialog shows it: control and format characters (the bidirectional
// controls among them), line and paragraph separators, backslashes and bytes that are not
// UTF-8 are written as escapes, so a name can neither lay out text of its own nor read
// differently from the bytes it stands for.
std::string escape_for_dialog(std::string_view text);

struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayMenu {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void()> on_activate;  // a left click on the icon
  // On the UI thread, each time something comes to show the icon or nothing shows it any more
  // (with why not), after `create_tray` has answered.
  std::function<void(bool shown, const std::string& why)> on_shown;
};

// A request of the `tvasset` scheme, and the response its handler gives exactly once.
struct SchemeRequest {
  std::string method;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using SchemeResponder = std::function<void(SchemeResponse)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // The UI thread: work posted from any thread runs there in posting order.
  virtual void post_ui(std::function<void()> work) = 0;
  virtual bool on_ui_thread() const = 0;

  // Events to every page, from any thread, in order per thread. The payload is JSON text.
  // False for a name outside [A-Za-z0-9/:_-]+ or when no page is open.
  virtual bool emit(std::string_view event, std::string payload_json) = 0;

  // A page's output channel, from any thread; each send arrives as one message, in order.
  virtual bool channel_send(std::uint32_t channel, std::string bytes) = 0;
  virtual void channel_release(std::uint32_t channel) = 0;

  // The main window; each answers whether the window took the operation.
  virtual bool window_exists() = 0;
  virtual bool window_show() = 0;
  virtual bool window_hide() = 0;
  virtual bool window_unminimise() = 0;
  virtual bool window_minimise() = 0;
  virtual bool window_focus() = 0;
  // Whether the main window is shown: minimised counts as shown, hidden does not.
  virtual bool window_visible() = 0;

  // Ends the event loop with the code (none: 0), through the exit-request decision.
  virtual void request_exit(std::optional<int> code) = 0;

  // Builds the tray icon. Fails, saying why, when nothing shows the icon now; where the icon was
  // built all the same, the shell goes on following whether something shows it (`on_shown`).
  virtual Result<void> create_tray(TrayMenu tray) = 0;

  // A modal message box, from a thread that is not the UI thread (it waits for the answer).
  // Answers the chosen button's label, or none when the dialog was closed.
  virtual std::optional<std::string> message_blocking(const MessageDialog& dialog) = 0;
};

// The system clipboard, called on the UI thread. Its owner may be another program, and one
// that never answers: a read asks it and gives its answer once, through `done` on the UI
// thread, at once or later, and `Silent` when the owner has not answered within the shell's
// bound. Nothing waits meanwhile. A read still waiting when the UI loop ends is dropped
// unanswered (its `done` goes).
class Clipboard {
 public:
  enum class Owner { Answered, Silent };
  template <class T>
  struct Read {
    Owner owner = Owner::Answered;
    T value{};
  };
  // The text, or none when the clipboard holds none; a target's bytes the same way.
  using TextDone = std::function<void(Read<std::optional<std::string>>)>;
  using TargetsDone = std::function<void(Read<std::vector<std::string>>)>;

  // Whether the clipboard took a write.
  using PlacedDone = std::function<void(bool placed)>;

  virtual ~Clipboard() = default;
  // Offers the text as the clipboard's; `placed` says, once, on the UI thread, whether the
  // clipboard holds it. Where the display server decides (Wayland takes a selection only with
  // a recent input of ours), that is its answer, and none within the shell's bound is a no.
  virtual void set_text(std::string text, PlacedDone placed) = 0;
  virtual void read_text(TextDone done) = 0;
  virtual void read_targets(TargetsDone done) = 0;
  virtual void read_bytes(std::string_view target, TextDone done) = 0;
};

// Naming the web view's runtime.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual std::string webview_version() = 0;
};

// Event names a page can listen to: [A-Za-z0-9/:_-]+.
bool is_valid_event_name(std::string_view name);

}  // namespace torvane
