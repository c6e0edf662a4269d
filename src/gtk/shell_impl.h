// The GTK shell's own state and the parts its files share. The shell is one class made of
// several files, one concern each (the life and loop, the schemes, page calls, events to the
// page, dialogs, the tray, window operations, the clipboard); only they include this header.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "core/invocation.h"
#include "core/runtime.h"
#include "gtk/drain_queue.h"
#include "gtk/gobject_ref.h"
#include "gtk/gtk_shell.h"
#include "util/hand_off.h"

namespace torvane {

constexpr char kOrigin[] = "tvapp://localhost";
constexpr char kKeyHeader[] = "X-Torvane-Key";
constexpr char kPartsHeader[] = "X-Torvane-Parts";
constexpr char kHeadHeader[] = "X-Torvane-Head";

// Page calls whose body is at most this long are read, parsed and (unless they are tasks) run
// on the UI thread where they arrive: that takes less time than a hand-off to a worker and back.
constexpr gsize kSmallBody = 256 * 1024;

// A page command as it came in, before its body is read.
struct PageCall {
  std::string name;
  GObjectRef<GInputStream> body;  // none: an empty body
  bool raw = false;               // the bytes are the argument; else JSON
  Responder responder;
  std::string parts;              // the layout of long string arguments sent apart; none: JSON
  std::string head;               // the body's first bytes, already read from `body`
  bool secret = false;            // its command's data is secret: the bytes are wiped once parsed
};

// The clipboard reads waiting for their owner, on the UI thread. Shared with the GTK callbacks
// and timers, which may come after the shell is gone.
struct ClipboardReads {
  struct Pending {
    std::shared_ptr<void> done;   // the read's own answer function, of its value type
    std::function<void()> silent;  // answers it `Silent`
    std::chrono::steady_clock::time_point started;
  };
  std::map<std::uint64_t, Pending> pending;
  std::uint64_t next_id = 0;
  // When the owner last answered or sent a piece (X11); the bound counts from then.
  std::chrono::steady_clock::time_point activity{};
  unsigned long clipboard_atom = 0;  // X11 atoms: the selection, and the property data comes on
  unsigned long transfer_atom = 0;
};

// The program's own picture, drawn at `size` pixels square; and the sizes of it written for the
// tray's hosts by `install_program_picture`, as `name`.png in `dir` and in an icon theme there.
inline constexpr std::array<int, 7> kProgramPictureSizes{16, 22, 24, 32, 48, 64, 128};
GObjectRef<GdkPixbuf> program_picture(int size);
Result<void> install_program_picture(const std::filesystem::path& dir, std::string_view name);

// Whether the display's seat has a keyboard. GTK's Wayland selection and activation calls take
// the default seat and crash without one (a compositor with no input devices).
bool seat_has_keyboard(GdkDisplay* display);

// Whether a StatusNotifier host shows the tray icon, as the watcher says: followed on the UI
// thread through the watcher's host signals and its coming to and leaving the bus.
struct TrayWatch {
  GObjectRef<GDBusConnection> bus;
  guint host_signals = 0;
  guint name_watch = 0;
  // The question to the watcher under way; a newer one cancels it, so no late answer counts.
  GObjectRef<GCancellable> question;
  bool shown = false;

  TrayWatch() = default;
  TrayWatch(const TrayWatch&) = delete;
  TrayWatch& operator=(const TrayWatch&) = delete;
  ~TrayWatch();
};

struct GtkShell::Impl {
  GtkShellOptions options;
  std::thread::id ui_thread;
  std::string key;

  DrainQueue<std::function<void()>> queue;
  // Page commands wait here, in arrival order, for one run-time job at a time to read them.
  DrainQueue<PageCall> intake;
  Dispatcher* dispatcher = nullptr;
  std::string head_buffer;  // read_head's, on the UI thread

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GObjectRef<WebKitWebContext> context;
  // The main frame's committed document is the app's page: only then do events and channel
  // bytes go out.
  std::atomic<bool> app_page_shown{false};
  std::atomic<bool> loop_running{false};
  std::atomic<bool> loop_ended{false};
  // The questions waiting for the UI thread, each with its fallback answer; once the loop has
  // ended, every one is answered so and a new one gets its fallback at once.
  std::mutex asks_mutex;
  std::map<std::uint64_t, std::function<void()>> asks;
  std::uint64_t next_ask = 0;
  bool asks_ended = false;
  int exit_code = 0;

  std::function<bool(Invocation)> invoke_handler;
  std::function<bool()> close_handler;
  std::function<void()> ready_handler;
  std::function<bool(std::optional<int>)> exit_request_handler;
  std::function<void()> final_exit_handler;
  std::function<void()> termination_handler;
  std::function<void(SchemeRequest, SchemeResponder)> asset_handler;
  SingleInstance* guard = nullptr;
  std::function<void(const SingleInstance::Launch&)> on_second_launch;

  std::shared_ptr<ClipboardReads> clipboard_reads = std::make_shared<ClipboardReads>();
  bool clipboard_filtered = false;

  std::optional<TrayMenu> tray;
  GObjectRef<AppIndicator> indicator;
  // After the menu it reports to, so it stops before that goes.
  std::unique_ptr<TrayWatch> tray_watch;
  std::set<GtkWidget*> open_dialogs;

  // Without a dispatcher the shell reads page bodies on a run time of its own. Last, so that
  // its workers are done before the rest goes.
  std::optional<Runtime> own_runtime;

  static gboolean drain(gpointer data);
  void post(std::function<void()> work);
  void send_to_page(const char* name, GVariant* params);
  // The navigation policy, and whether the document shown is the app's.
  void watch_navigation();
  // Notes the clipboard owner's answers (X11), which keep a read within its bound.
  void watch_clipboard_owner();
  void unwatch_clipboard_owner();
  void run_queued();
  template <class T, class F>
  T ask_ui(F start, std::optional<std::chrono::seconds> limit, T fallback);
  void end_asks();
  bool window_op(const std::function<bool()>& op);
  // Asks the watcher whether a host is registered; the answer comes to `tray_shown`.
  void ask_tray_host();
  // Tells the tray's `on_shown` when whether something shows the icon changed.
  void tray_shown(const Result<void>& shown);
  void serve_app(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request, const std::string& name);
  void serve_message(WebKitUserMessage* message);
  // Calls `send` on the UI thread with the reply and whether it is one string's text.
  Responder responder(std::function<void(Reply, bool)> send);
  Responder responder_for(WebKitURISchemeRequest* request);
  Responder responder_for(WebKitUserMessage* message);
  void take_call(PageCall call);
  void answer_here(PageCall call);
  void read_calls();
  void route(PageCall call);
  void deliver(Invocation invocation);
  void page_dialog(Invocation invocation);
  // Shows a dialog; `on_response` gets its one answer (closing it, or the loop's end, answers
  // GTK_RESPONSE_DELETE_EVENT), then the dialog goes.
  void show_dialog(GtkWidget* dialog, std::function<void(gint)> on_response);
  void serve_asset(WebKitURISchemeRequest* request);
  void exit_requested(std::optional<int> code);
  void close_dialogs();
  Runtime& runtime();
  GtkWindow* parent() const { return window ? GTK_WINDOW(window) : nullptr; }
};

// Starts `start` on the UI thread and waits for the value it puts in its answer, at once or
// later (from a dialog's response, say); the fallback when the loop has ended or the limit
// passes first. Never called on the UI thread, which would wait for itself.
template <class T, class F>
T GtkShell::Impl::ask_ui(F start, std::optional<std::chrono::seconds> limit, T fallback) {
  auto answer = std::make_shared<HandOff<T>>();
  std::uint64_t id = 0;
  {
    // Registered under the same lock as the loop's end, so the end answers it or it sees the end.
    std::lock_guard lock(asks_mutex);
    if (asks_ended) return fallback;
    id = ++next_ask;
    asks.emplace(id, [answer, fallback] { answer->put(T(fallback)); });
  }
  // Work still queued when the loop ends runs after it: a question then starts nothing.
  post([this, answer, start = std::move(start)]() mutable {
    if (!loop_ended.load()) start(answer);
  });
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  auto got = answer->take_until(deadline);
  {
    std::lock_guard lock(asks_mutex);
    asks.erase(id);
  }
  return std::move(got).value_or(std::move(fallback));
}

}  // namespace torvane
