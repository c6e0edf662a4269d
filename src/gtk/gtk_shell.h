// The desktop shell on GTK 3 and WebKitGTK: one window holding one web view that shows the
// packed user-interface files from tvapp://localhost/, the page's bridge to the command core,
// events and channel bytes to the page, dialogs, the tray icon and the tvasset scheme.
// Every GTK and WebKit call happens on the thread that runs `run`.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/invocation.h"
#include "platform/instance/single_instance.h"
#include "platform/shell/shell.h"
#include "util/error.h"

namespace torvane {

class Dispatcher;

struct GtkShellOptions {
  std::string title = "Torvane";
  std::string start_path = "/index.html";
  // The files served under tvapp://localhost/ by path ("/index.html"); none: the packed ones.
  std::optional<std::map<std::string, std::string>> files;
  // The folder holding the web-process extension; empty: the one the build made.
  std::filesystem::path web_extension_dir;
  // Where the web view keeps its website data and cache (web_view_data_dir of the data folder).
  std::filesystem::path web_data_dir;
  // A private folder the tray's picture is written to, for its hosts to read; empty: the tray
  // names a themed icon instead.
  std::filesystem::path icon_dir;
};

class GtkShell final : public Shell, public Clipboard, public Launcher {
 public:
  // Fails when GTK cannot open a display.
  static Result<std::unique_ptr<GtkShell>> create(GtkShellOptions options);
  ~GtkShell() override;

  // Hooks, set before `run`. A page command's body is read and parsed off the UI thread, on a
  // run time, one call after another in the order they arrived.
  // The page's commands go to the dispatcher, on whose run time they are read: a task starts
  // from there; the others have their arguments decoded there and run on the UI thread.
  void serve_commands(Dispatcher& dispatcher);
  // Or every page command to `handler`, on the UI thread with its body decoded (read on a run
  // time of the shell's own); it answers false when it takes no such name ("Command {name} not
  // found" is replied).
  void set_invoke_handler(std::function<bool(Invocation)> handler);
  // A close request of the window; true prevents the close.
  void set_close_handler(std::function<bool()> handler);
  // Once, on the UI thread, when the loop runs and the window exists.
  void set_ready_handler(std::function<void()> handler);
  // An exit request with its code; true prevents the exit.
  void set_exit_request_handler(std::function<bool(std::optional<int>)> handler);
  // The final exit, on the UI thread, after the loop has ended.
  void set_final_exit_handler(std::function<void()> handler);
  // SIGTERM and SIGINT; without a handler they request exit 0.
  void set_termination_handler(std::function<void()> handler);
  // Requests of the tvasset scheme (with the rewritten URI); without a handler they get 404.
  void set_asset_handler(std::function<void(SchemeRequest, SchemeResponder)> handler);
  // Second launches that `guard` accepts from this user, each with its launcher's token.
  void watch_single_instance(SingleInstance& guard, std::function<void(const SingleInstance::Launch&)> on_second_launch);
  // Brings the window forward for a second launch: with the launcher's activation token the
  // compositor or window manager lets it take the focus; without one, on Wayland, it asks for
  // the user's attention instead (an activation would carry no input of ours and be refused).
  void present_for_launch(const SingleInstance::Launch& launch);

  // Builds the window, loads the page and runs the event loop; answers the exit code.
  int run();

  // Shell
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

  // Clipboard
  void set_text(std::string text, PlacedDone placed) override;
  void read_text(TextDone done) override;
  void read_targets(TargetsDone done) override;
  void read_bytes(std::string_view target, TextDone done) override;

  // Launcher
  std::string webview_version() override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// How long a clipboard read waits for the owner's first answer, and then for each further
// piece of a large transfer, before it counts the clipboard as held by another program. An X11
// owner answers with a round trip through the display server, within a few milliseconds when
// it runs at all.
inline constexpr std::chrono::milliseconds kClipboardBound{250};

// The content-security policy the pages are served with.
std::string_view content_security_policy();

}  // namespace torvane
