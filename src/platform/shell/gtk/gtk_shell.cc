#include "platform/shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "core/app_paths.h"
#include "core/data_files.h"
#include "core/dispatcher.h"
#include "core/runtime.h"
#include "platform/random/random.h"
#include "platform/shell/gtk/bridge_script.h"
#include "platform/shell/gtk/call_parts.h"
#include "platform/shell/gtk/drain_queue.h"
#include "platform/shell/gtk/gobject_ref.h"
#include "platform/shell/gtk/page_messages.h"
#include "platform/shell/gtk/string_reply.h"
#include "platform/shell/gtk/ui_files.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/json_write.h"
#include "util/one_shot.h"
#include "util/secret_wipe.h"

#ifndef TORVANE_WEB_EXTENSION_DIR
#define TORVANE_WEB_EXTENSION_DIR ""
#endif

namespace torvane {
namespace {

constexpr char kOrigin[] = "tvapp://localhost";
constexpr char kKeyHeader[] = "X-Torvane-Key";
constexpr char kPartsHeader[] = "X-Torvane-Parts";
constexpr char kHeadHeader[] = "X-Torvane-Head";

std::string json_text(std::string_view text) {
  std::string out;
  json::append_json_string(out, text);
  return out;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Finishes a scheme request with a complete response of `bytes` (taken); on the UI thread.
void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                    GBytes* bytes, const Headers& headers) {
  const gsize size = g_bytes_get_size(bytes);
  auto stream = adopt_ref(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto response = adopt_ref(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response.get(), std::string(content_type).c_str());
  }
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page reads the type from the headers; the response's own content type alone does not
  // reach them.
  if (!content_type.empty()) {
    soup_message_headers_append(soup_headers, "Content-Type", std::string(content_type).c_str());
  }
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A floating "ay" of the text's bytes, without a copy.
GVariant* bytes_variant(std::string text, bool secret = false) {
  GBytes* bytes = owned_bytes(std::move(text), secret);
  GVariant* array = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return array;
}

void finish_request(WebKitURISchemeRequest* request, int status, std::string_view content_type,
                    std::string body, const Headers& headers = {}) {
  finish_request(request, status, content_type, owned_bytes(std::move(body)), headers);
}

// A reply's text, as a complete response; a secret's bytes are wiped when WebKit lets go of them.
void finish_reply(WebKitURISchemeRequest* request, int status, std::string_view content_type, std::string body,
                  bool secret) {
  finish_request(request, status, content_type, owned_bytes(std::move(body), secret), {});
}

// Page calls whose body is at most this long are read, parsed and (unless they are tasks) run
// on the UI thread where they arrive: that takes less time than a hand-off to a worker and back.
constexpr gsize kSmallBody = 256 * 1024;

// Reads a stream to its end straight into the text after what `body` holds. A secret's text is
// not left in a buffer that growing lets go of.
std::string read_stream(GInputStream* stream, std::string body = {}, bool secret = false) {
  if (stream == nullptr) return body;
  std::size_t used = body.size();
  // A stream that knows its length is read into a buffer of that size at once: growing by
  // doubling would fault in and copy twice the bytes (fresh pages are dear).
  bool sized = false;
  if (G_IS_SEEKABLE(stream) && g_seekable_can_seek(G_SEEKABLE(stream))) {
    const goffset at = g_seekable_tell(G_SEEKABLE(stream));
    if (g_seekable_seek(G_SEEKABLE(stream), 0, G_SEEK_END, nullptr, nullptr)) {
      const goffset end = g_seekable_tell(G_SEEKABLE(stream));
      if (g_seekable_seek(G_SEEKABLE(stream), at, G_SEEK_SET, nullptr, nullptr) && end > at) {
        if (secret) reserve_secret(body, used + static_cast<std::size_t>(end - at) + 1);
        body.resize(used + static_cast<std::size_t>(end - at) + 1);  // one more: the end is seen
        sized = true;
      }
    }
  }
  while (true) {
    if (!sized && body.size() - used < 65536) {
      if (secret) reserve_secret(body, std::max<std::size_t>(2 * body.size(), 1 << 20));
      body.resize(std::max<std::size_t>(2 * body.size(), 1 << 20));
    }
    sized = false;
    gsize n = 0;
    const gboolean ok = g_input_stream_read_all(stream, body.data() + used, body.size() - used, &n, nullptr, nullptr);
    used += n;
    if (!ok || used < body.size()) break;
  }
  body.resize(used);
  return body;
}

std::string read_body(WebKitURISchemeRequest* request) {
  auto stream = adopt_ref(webkit_uri_scheme_request_get_http_body(request));
  return read_stream(stream.get());
}

std::string header(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return {};
  const char* value = soup_message_headers_get_one(headers, name);
  return value ? value : "";
}

bool same_text(std::string_view a, std::string_view b) {
  // Constant time over the key's length: the key is the bridge's only credential.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    case MessageKind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

}  // namespace

std::string_view content_security_policy() {
  return "default-src 'self' blob: data:; "
         "script-src 'self' 'unsafe-eval'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob: asset: http://asset.localhost https://*.diagrams.net "
         "tvasset: http://tvasset.localhost; "
         "font-src 'self' data:; "
         "media-src 'self' data: blob:; "
         "frame-src https://*.diagrams.net; "
         "connect-src 'self' blob: https://*.diagrams.net wss://*.diagrams.net";
}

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

// A call whose parts' head came in a header (URI-escaped) has it before its body's bytes.
bool take_head_header(PageCall& call, WebKitURISchemeRequest* request) {
  const std::string escaped = header(request, kHeadHeader);
  if (escaped.empty()) return true;
  gchar* unescaped = g_uri_unescape_string(escaped.c_str(), nullptr);
  if (unescaped == nullptr) return false;
  call.head = unescaped;
  g_free(unescaped);
  return true;
}

// The call's argument from its body's text: the bytes themselves, or the JSON value.
Result<Body> parse_body(const PageCall& call, std::string text) {
  if (call.raw) return Body{RawBytes{std::move(text)}};
  if (!call.parts.empty()) return Body{TV_TRY(join_call_parts(std::move(text), call.parts))};
  const std::string_view json = text.empty() ? std::string_view("{}") : std::string_view(text);
  auto value = call.secret ? json::read_secret_value(json) : json::read_value(json);
  if (call.secret) wipe_secret(text);
  if (!value) return fail(value.error().placed_text());
  return Body{std::move(*value)};
}

// Reads the start of the call's body through `buffer`, which is reused (fresh pages are dear);
// true when that was all of it (at most kSmallBody bytes).
bool read_head(PageCall& call, std::string& buffer) {
  if (!call.body) return true;
  buffer.resize(kSmallBody + 1);
  gsize n = 0;
  const gboolean ok = g_input_stream_read_all(call.body.get(), buffer.data(), buffer.size(), &n, nullptr, nullptr);
  if (call.secret) reserve_secret(call.head, call.head.size() + n);
  call.head.append(buffer.data(), n);
  if (call.secret) wipe_secret(buffer.data(), n);
  return ok && n <= kSmallBody;
}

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
  std::atomic<bool> page_open{false};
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
  std::function<void()> on_second_launch;

  std::optional<TrayMenu> tray;
  GObjectRef<AppIndicator> indicator;
  std::set<GtkWidget*> open_dialogs;

  // Without a dispatcher the shell reads page bodies on a run time of its own. Last, so that
  // its workers are done before the rest goes.
  std::optional<Runtime> own_runtime;

  static gboolean drain(gpointer data);
  void post(std::function<void()> work);
  void send_to_page(const char* name, GVariant* params);
  void run_queued();
  template <class T, class F>
  T ask_ui(F start, std::optional<std::chrono::seconds> limit, T fallback);
  void end_asks();
  bool window_op(const std::function<bool()>& op);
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

void GtkShell::Impl::post(std::function<void()> work) {
  if (queue.push(std::move(work))) g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
}

// Starts `start` on the UI thread and waits for the value it puts in its answer, at once or
// later (from a dialog's response, say); the fallback when the loop has ended or the limit
// passes first. Never called on the UI thread, which would wait for itself.
template <class T, class F>
T GtkShell::Impl::ask_ui(F start, std::optional<std::chrono::seconds> limit, T fallback) {
  auto answer = std::make_shared<OneShot<T>>();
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

void GtkShell::Impl::end_asks() {
  std::map<std::uint64_t, std::function<void()>> waiting;
  {
    std::lock_guard lock(asks_mutex);
    asks_ended = true;
    waiting.swap(asks);
  }
  for (auto& [id, answer_fallback] : waiting) answer_fallback();
}

gboolean GtkShell::Impl::drain(gpointer data) {
  static_cast<Impl*>(data)->run_queued();
  return G_SOURCE_REMOVE;
}

void GtkShell::Impl::run_queued() {
  while (auto work = queue.next()) (*work)();
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  // A drain, the ready call or a signal still pending in the main context must not reach a
  // shell that is gone (a later loop of the same process would run it).
  while (g_source_remove_by_user_data(impl_.get())) {
  }
  while (g_source_remove_by_user_data(this)) {
  }
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display (is DISPLAY set?)");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->ui_thread = std::this_thread::get_id();
  impl->key = hex_encode(random_bytes(32));
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::set_invoke_handler(std::function<bool(Invocation)> h) { impl_->invoke_handler = std::move(h); }
void GtkShell::serve_commands(Dispatcher& dispatcher) {
  impl_->dispatcher = &dispatcher;
  impl_->invoke_handler = [&dispatcher](Invocation invocation) {
    return dispatcher.invoke_handler(std::move(invocation));
  };
}
void GtkShell::set_close_handler(std::function<bool()> h) { impl_->close_handler = std::move(h); }
void GtkShell::set_ready_handler(std::function<void()> h) { impl_->ready_handler = std::move(h); }
void GtkShell::set_exit_request_handler(std::function<bool(std::optional<int>)> h) {
  impl_->exit_request_handler = std::move(h);
}
void GtkShell::set_final_exit_handler(std::function<void()> h) { impl_->final_exit_handler = std::move(h); }
void GtkShell::set_termination_handler(std::function<void()> h) { impl_->termination_handler = std::move(h); }
void GtkShell::set_asset_handler(std::function<void(SchemeRequest, SchemeResponder)> h) {
  impl_->asset_handler = std::move(h);
}

void GtkShell::watch_single_instance(SingleInstance& guard, std::function<void()> on_second_launch) {
  impl_->guard = &guard;
  impl_->on_second_launch = std::move(on_second_launch);
  g_unix_fd_add(guard.fd(), G_IO_IN,
                [](gint, GIOCondition, gpointer data) -> gboolean {
                  auto* impl = static_cast<Impl*>(data);
                  if (impl->guard->accept_one() && impl->on_second_launch) impl->on_second_launch();
                  return G_SOURCE_CONTINUE;
                },
                impl_.get());
}

void GtkShell::post_ui(std::function<void()> work) { impl_->post(std::move(work)); }

bool GtkShell::on_ui_thread() const { return std::this_thread::get_id() == impl_->ui_thread; }

// Hands a message to the page's extension on the UI thread. Events, channel bytes and releases
// all take this one queue and this one path, so their order holds across the three.
void GtkShell::Impl::send_to_page(const char* name, GVariant* params) {
  std::shared_ptr<GVariant> held(g_variant_ref_sink(params), g_variant_unref);
  post([this, name, held = std::move(held)] {
    if (view == nullptr) return;
    webkit_web_view_send_message_to_page(view, webkit_user_message_new(name, held.get()), nullptr, nullptr, nullptr);
  });
}

bool GtkShell::emit(std::string_view event, std::string payload_json) {
  if (!is_valid_event_name(event) || !impl_->page_open.load()) return false;
  impl_->send_to_page(page_message::kEvent,
                      g_variant_new("(s^ay)", std::string(event).c_str(), payload_json.c_str()));
  return true;
}

bool GtkShell::channel_send(std::uint32_t channel, std::string bytes) {
  if (!impl_->page_open.load()) return false;
  // The message keeps the batch's own buffer: the bytes are copied only on their way out.
  impl_->send_to_page(page_message::kChannelBytes, g_variant_new("(u@ay)", channel, bytes_variant(std::move(bytes))));
  return true;
}

void GtkShell::channel_release(std::uint32_t channel) {
  impl_->send_to_page(page_message::kChannelRelease, g_variant_new("(u)", channel));
}

// Runs a window operation on the UI thread; a caller on another thread waits for it.
bool GtkShell::Impl::window_op(const std::function<bool()>& op) {
  if (std::this_thread::get_id() == ui_thread) return window != nullptr && op();
  return ask_ui<bool>([this, op](const std::shared_ptr<OneShot<bool>>& answer) { answer->put(window != nullptr && op()); },
                      std::chrono::seconds(10), false);
}

bool GtkShell::window_exists() {
  return impl_->window_op([] { return true; });
}
bool GtkShell::window_show() {
  return impl_->window_op([this] { gtk_widget_show(impl_->window); return true; });
}
bool GtkShell::window_hide() {
  return impl_->window_op([this] { gtk_widget_hide(impl_->window); return true; });
}
bool GtkShell::window_unminimise() {
  return impl_->window_op([this] { gtk_window_deiconify(GTK_WINDOW(impl_->window)); return true; });
}
bool GtkShell::window_minimise() {
  return impl_->window_op([this] { gtk_window_iconify(GTK_WINDOW(impl_->window)); return true; });
}
bool GtkShell::window_focus() {
  return impl_->window_op([this] { gtk_window_present(GTK_WINDOW(impl_->window)); return true; });
}

void GtkShell::Impl::exit_requested(std::optional<int> code) {
  if (loop_ended.load()) return;
  if (exit_request_handler && exit_request_handler(code)) return;
  exit_code = code.value_or(0);
  loop_ended.store(true);
  gtk_main_quit();
}

void GtkShell::request_exit(std::optional<int> code) {
  if (!impl_->loop_running.load() || impl_->loop_ended.load()) {
    // Nothing will take the request: clean up and end here.
    if (impl_->final_exit_handler) impl_->final_exit_handler();
    std::fflush(nullptr);
    ::_exit(code.value_or(0));
  }
  post_ui([impl = impl_.get(), code] { impl->exit_requested(code); });
}

void GtkShell::Impl::close_dialogs() {
  // Whatever still waits for an answer gets "closed".
  auto dialogs = open_dialogs;
  for (GtkWidget* dialog : dialogs) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
}

Result<void> GtkShell::create_tray(TrayMenu tray_menu) {
  // A tray icon without a StatusNotifier host would never be seen; the window must then stay
  // reachable, so say so instead of pretending.
  GError* error = nullptr;
  auto bus = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    g_clear_error(&error);
    return fail("no session bus: " + text);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  gboolean has_owner = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &has_owner);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  if (!has_owner) return fail("no StatusNotifierWatcher on the session bus");

  impl_->tray = std::move(tray_menu);
  TrayMenu& tray = *impl_->tray;
  auto indicator = adopt_ref(app_indicator_new(tray.id.c_str(), "accessories-text-editor",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  // AppIndicator has no tooltip; its title is what hosts show instead.
  app_indicator_set_title(indicator.get(), tray.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const auto& item : tray.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(widget), "torvane-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "torvane-id"));
                       if (impl->tray && impl->tray->on_menu && id) impl->tray->on_menu(id);
                     }),
                     impl_.get());
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    if (first == nullptr) first = widget;
  }
  app_indicator_set_menu(indicator.get(), GTK_MENU(menu));
  // There is no left click on an AppIndicator: a middle click chooses the first item ("show").
  if (first) app_indicator_set_secondary_activate_target(indicator.get(), first);
  app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  impl_->indicator = std::move(indicator);
  return {};
}

std::optional<std::string> GtkShell::message_blocking(const MessageDialog& message) {
  if (on_ui_thread()) {
    // Waiting here would wait for the loop it blocks.
    std::fputs("message_blocking called on the UI thread; answered as closed\n", stderr);
    return std::nullopt;
  }
  using Answer = std::optional<std::string>;
  return impl_->ask_ui<Answer>(
      [impl = impl_.get(), message](const std::shared_ptr<OneShot<Answer>>& answer) {
        GtkWidget* dialog = gtk_message_dialog_new(impl->parent(), GTK_DIALOG_MODAL, message_type(message.kind),
                                                   GTK_BUTTONS_NONE, "%s", message.text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), message.title.c_str());
        for (std::size_t i = 0; i < message.buttons.size(); ++i) {
          gtk_dialog_add_button(GTK_DIALOG(dialog), message.buttons[i].c_str(), static_cast<int>(i));
        }
        impl->show_dialog(dialog, [answer, buttons = message.buttons](gint response) {
          Answer chosen;
          if (response >= 0 && static_cast<std::size_t>(response) < buttons.size()) {
            chosen = buttons[static_cast<std::size_t>(response)];
          }
          answer->put(std::move(chosen));
        });
      },
      std::nullopt, std::nullopt);
}

void GtkShell::Impl::show_dialog(GtkWidget* dialog, std::function<void(gint)> on_response) {
  open_dialogs.insert(dialog);
  struct Pending {
    Impl* impl;
    std::function<void(gint)> on_response;
  };
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                          auto* p = static_cast<Pending*>(data);
                          p->impl->open_dialogs.erase(GTK_WIDGET(d));
                          p->on_response(response);
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        new Pending{this, std::move(on_response)},
                        +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

// ---- the tvapp scheme: the page's files and the command bridge ----

void GtkShell::Impl::serve_app(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.starts_with("/__ipc/")) {
    serve_ipc(request, path.substr(7));
    return;
  }
  if (path.empty() || path == "/") path = options.start_path;
  // Both kinds of file outlive every response, which is served from them without a copy.
  std::optional<std::string_view> content;
  if (options.files) {
    auto it = options.files->find(path);
    if (it != options.files->end()) content = it->second;
  } else {
    content = packed_ui_file(path);
  }
  if (!content) {
    finish_request(request, 404, "text/plain", "Not Found");
    return;
  }
  finish_request(request, 200, ui_mime_type(path), g_bytes_new_static(content->data(), content->size()),
                 {{"Content-Security-Policy", std::string(content_security_policy())}});
}

void GtkShell::Impl::serve_ipc(WebKitURISchemeRequest* request, const std::string& raw_name) {
  // Only the top frame's bridge knows the key; a page of another origin (a frame of the
  // diagram editor, say) is refused even if it learnt it.
  const std::string origin = header(request, "Origin");
  if (!same_text(header(request, kKeyHeader), key) || (!origin.empty() && origin != kOrigin) ||
      std::string_view(webkit_uri_scheme_request_get_http_method(request)) != "POST") {
    finish_request(request, 403, "application/json", json_text("request refused"));
    return;
  }
  gchar* unescaped = g_uri_unescape_string(raw_name.c_str(), nullptr);
  std::string name = unescaped ? unescaped : raw_name;
  g_free(unescaped);
  PageCall call{std::move(name), adopt_ref(webkit_uri_scheme_request_get_http_body(request)),
                header(request, "Content-Type").starts_with("application/octet-stream"),
                responder_for(request), header(request, kPartsHeader)};
  call.secret = dispatcher != nullptr && dispatcher->is_secret(call.name);
  if (!take_head_header(call, request)) {
    call.responder.send(Reply::failure("malformed call parts"));
    return;
  }
  // A small call is taken here when no earlier one is still being read (order holds); reading
  // and parsing a large body takes time in proportion to its size, so none of that happens
  // here, where the window would stop responding.
  if (intake.idle() && read_head(call, head_buffer)) {
    answer_here(std::move(call));
    return;
  }
  take_call(std::move(call));
}

// On the UI thread, for a call read whole: a task starts from here; any other command runs here.
void GtkShell::Impl::answer_here(PageCall call) {
  // What the reader handed to the UI thread before this call arrived runs first.
  run_queued();
  const Responder responder = call.responder;
  try {
    auto body = parse_body(call, std::move(call.head));
    if (!body) {
      responder.send(Reply::failure(body.error().message));
      return;
    }
    deliver(Invocation{std::move(call.name), std::move(*body), std::move(call.responder)});
  } catch (...) {
    responder.send(Reply::failure(task_failure_text(runtime().next_task_id(), std::current_exception())));
  }
}

// A page call from the extension's message, answered by a reply to it.
void GtkShell::Impl::serve_message(WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  const char* sent_key = "";
  const char* name = "";
  const char* json = "";
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) {
    g_variant_get(params, "(&s&s&s)", &sent_key, &name, &json);
  }
  const Responder responder = responder_for(message);
  // The same refusal as the scheme's: only the bridge of a tvapp page knows the key.
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!same_text(sent_key, key) || uri == nullptr || !std::string_view(uri).starts_with(std::string(kOrigin) + "/")) {
    responder.send(Reply::failure("request refused"));
    return;
  }
  PageCall call{name, nullptr, false, responder, {}, json};
  call.secret = dispatcher != nullptr && dispatcher->is_secret(call.name);
  if (intake.idle() && call.head.size() <= kSmallBody) {
    answer_here(std::move(call));
    return;
  }
  take_call(std::move(call));
}

// The call is kept until its reply, which may come from any thread; it is answered, and its
// reference dropped, on the UI thread.
Responder GtkShell::Impl::responder(std::function<void(Reply, bool)> send) {
  return Responder([this, send = std::move(send)](Reply reply) mutable {
    // Unquoting a long string takes a while: it happens on the replying thread, not the UI's.
    const bool text = reply.kind == Reply::Kind::Json && unquote_json_string(reply.data);
    auto finish = [send, reply = std::move(reply), text]() mutable { send(std::move(reply), text); };
    if (std::this_thread::get_id() != ui_thread) {
      post(std::move(finish));
      return;
    }
    // A reply made on the UI thread goes at once, after what was posted before it (an event
    // the command emitted, say).
    run_queued();
    finish();
  });
}

Responder GtkShell::Impl::responder_for(WebKitURISchemeRequest* request) {
  std::shared_ptr<WebKitURISchemeRequest> held = add_ref(request);
  return responder([held](Reply reply, bool text) {
    switch (reply.kind) {
      case Reply::Kind::Json:
        finish_reply(held.get(), 200, text ? "text/plain; charset=utf-8" : "application/json", std::move(reply.data),
                     reply.secret);
        break;
      case Reply::Kind::Bytes:
        finish_reply(held.get(), 200, "application/octet-stream", std::move(reply.data), reply.secret);
        break;
      case Reply::Kind::Failure:
        finish_reply(held.get(), 400, "application/json", json_text(reply.data), reply.secret);
        break;
    }
  });
}

Responder GtkShell::Impl::responder_for(WebKitUserMessage* message) {
  std::shared_ptr<WebKitUserMessage> held = add_ref(message);
  return responder([held](Reply reply, bool text) {
    page_message::ReplyKind kind = page_message::kFailure;
    switch (reply.kind) {
      case Reply::Kind::Json:
        kind = text ? page_message::kText : page_message::kJson;
        // The extension reads JSON text up to its closing NUL; a secret's text is not left in
        // the buffer that growing lets go of.
        if (!text && reply.secret) reserve_secret(reply.data, reply.data.size() + 1);
        if (!text) reply.data.push_back('\0');
        break;
      case Reply::Kind::Bytes: kind = page_message::kBytes; break;
      case Reply::Kind::Failure: kind = page_message::kFailure; break;
    }
    GVariant* params =
        g_variant_new("(u@ay)", static_cast<guint32>(kind), bytes_variant(std::move(reply.data), reply.secret));
    webkit_user_message_send_reply(held.get(), webkit_user_message_new(page_message::kReply, params));
  });
}

Runtime& GtkShell::Impl::runtime() {
  if (dispatcher != nullptr) return dispatcher->runtime();
  if (!own_runtime) own_runtime.emplace();
  return *own_runtime;
}

// On the UI thread.
void GtkShell::Impl::take_call(PageCall call) {
  if (!intake.push(std::move(call)) || runtime().spawn([this] { read_calls(); })) return;
  // The job that would read the calls did not start: what waits is answered here.
  while (auto refused = intake.next()) refused->responder.send(Reply::failure("the run time refused the task"));
}

// One job reads the calls in their order of arrival, so that commands reach their handlers in
// the order the page sent them.
void GtkShell::Impl::read_calls() {
  while (auto call = intake.next()) {
    const Responder responder = call->responder;
    try {
      route(std::move(*call));
    } catch (...) {
      responder.send(Reply::failure(task_failure_text(runtime().next_task_id(), std::current_exception())));
    }
  }
}

// Off the UI thread: reads the body into its argument value and hands the call on.
void GtkShell::Impl::route(PageCall call) {
  // WebKit's stream reads the request's bytes with plain GIO calls, which any one thread may
  // make; but it holds the request's data, whose last reference must go on the UI thread.
  std::shared_ptr<GInputStream> stream(std::move(call.body));
  std::string text;
  try {
    text = read_stream(stream.get(), std::move(call.head), call.secret);
  } catch (...) {
    post([stream = std::move(stream)] {});
    throw;
  }
  post([stream = std::move(stream)] {});
  auto body = parse_body(call, std::move(text));
  if (!body) {
    call.responder.send(Reply::failure(body.error().message));
    return;
  }
  Invocation invocation{std::move(call.name), std::move(*body), std::move(call.responder)};
  if (dispatcher != nullptr && dispatcher->invoke_off_ui(invocation)) return;
  post([this, invocation = std::move(invocation)]() mutable { deliver(std::move(invocation)); });
}

// On the UI thread, with the body decoded.
void GtkShell::Impl::deliver(Invocation invocation) {
  if (invocation.name == "__alert" || invocation.name == "__confirm") {
    page_dialog(std::move(invocation));
    return;
  }
  Responder fallback = invocation.responder;
  std::string name = invocation.name;
  if (!invoke_handler || !invoke_handler(std::move(invocation))) {
    fallback.send(Reply::failure(command_not_found_text(name)));
  }
}

// The page's own dialogs: alert answers at once, confirm when the user has chosen.
void GtkShell::Impl::page_dialog(Invocation invocation) {
  std::string text;
  if (auto* value = std::get_if<json::Value>(&invocation.body);
      value && value->is_object() && value->contains("text") && (*value)["text"].is_string()) {
    text = (*value)["text"].get<std::string>();
  }
  const bool confirm = invocation.name == "__confirm";
  GtkWidget* dialog = gtk_message_dialog_new(parent(), confirm ? GTK_DIALOG_MODAL : GtkDialogFlags(0),
                                             confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                             confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), confirm ? "Confirm" : "Message");
  if (!confirm) invocation.responder.send(Reply::null());
  show_dialog(dialog, [responder = invocation.responder](gint response) {
    responder.send(Reply::json_text(response == GTK_RESPONSE_OK ? "true" : "false"));
  });
}

void GtkShell::Impl::serve_asset(WebKitURISchemeRequest* request) {
  SchemeRequest incoming;
  incoming.method = webkit_uri_scheme_request_get_http_method(request);
  incoming.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(headers, +[](const char* name, const char* value, gpointer data) {
      static_cast<SchemeRequest*>(data)->headers.emplace_back(name, value);
    }, &incoming);
  }
  incoming.body = read_body(request);
  std::shared_ptr<WebKitURISchemeRequest> held = add_ref(request);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  SchemeResponder responder = [this, held, answered](SchemeResponse response) {
    if (answered->exchange(true)) return;
    post([held, response = std::move(response)]() mutable {
      std::string type;
      Headers rest;
      for (auto& [name, value] : response.headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
          type = value;
        } else {
          rest.emplace_back(name, value);
        }
      }
      finish_request(held.get(), response.status, type, std::move(response.body), rest);
    });
  };
  if (asset_handler) {
    asset_handler(std::move(incoming), std::move(responder));
  } else {
    responder(SchemeResponse{404, {{"Content-Type", "text/plain"}}, "Not Found"});
  }
}

int GtkShell::run() {
  Impl* impl = impl_.get();
  const std::filesystem::path web_data = web_view_data_dir();
  (void)create_data_folder(web_data);
  auto website_data = adopt_ref(webkit_website_data_manager_new(
      "base-data-directory", (web_data / "data").c_str(), "base-cache-directory", (web_data / "cache").c_str(), nullptr));
  impl->context = adopt_ref(webkit_web_context_new_with_website_data_manager(website_data.get()));
  std::string extension_dir = impl->options.web_extension_dir.empty()
                                  ? std::string(TORVANE_WEB_EXTENSION_DIR)
                                  : impl->options.web_extension_dir.string();
  if (!extension_dir.empty()) webkit_web_context_set_web_extensions_directory(impl->context.get(), extension_dir.c_str());

  webkit_web_context_register_uri_scheme(
      impl->context.get(), "tvapp",
      +[](WebKitURISchemeRequest* r, gpointer data) { static_cast<Impl*>(data)->serve_app(r); }, impl, nullptr);
  webkit_web_context_register_uri_scheme(
      impl->context.get(), "tvasset",
      +[](WebKitURISchemeRequest* r, gpointer data) { static_cast<Impl*>(data)->serve_asset(r); }, impl, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context.get());
  for (const char* scheme : {"tvapp", "tvasset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }

  auto content = adopt_ref(webkit_user_content_manager_new());
  const char* allow[] = {"tvapp://localhost/*", nullptr};
  std::string script = bridge_script(impl->key);
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      allow, nullptr);
  webkit_user_content_manager_add_script(content.get(), user_script);
  webkit_user_script_unref(user_script);

  impl->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context.get(), "user-content-manager", content.get(), nullptr));
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->page_open.store(true);
                   }),
                   impl);
  g_signal_connect(impl->view, "user-message-received",
                   G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
                     if (std::string_view(webkit_user_message_get_name(message)) != page_message::kCall) return FALSE;
                     static_cast<Impl*>(data)->serve_message(message);
                     return TRUE;
                   }),
                   impl);
  // The page's alert and confirm are the bridge's; WebKit's own would be modal loops.
  g_signal_connect(impl->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     static_cast<Impl*>(data)->page_open.store(false);
                   }),
                   impl);

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), impl->options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl->window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     return impl->close_handler && impl->close_handler() ? TRUE : FALSE;
                   }),
                   impl);
  g_signal_connect(impl->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->window = nullptr;
                     impl->view = nullptr;
                     impl->page_open.store(false);
                     // The last window gone ends the program, as an exit request would.
                     impl->exit_requested(std::nullopt);
                   }),
                   impl);

  auto on_signal = +[](gpointer data) -> gboolean {
    auto* self = static_cast<GtkShell*>(data);
    if (self->impl_->termination_handler) {
      self->impl_->termination_handler();
    } else {
      self->request_exit(0);
    }
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);

  gtk_widget_show_all(impl->window);
  webkit_web_view_load_uri(impl->view, (std::string(kOrigin) + impl->options.start_path).c_str());
  g_idle_add(+[](gpointer data) -> gboolean {
               auto* impl = static_cast<Impl*>(data);
               if (impl->ready_handler) impl->ready_handler();
               return G_SOURCE_REMOVE;
             },
             impl);

  impl->loop_running.store(true);
  gtk_main();
  impl->loop_ended.store(true);
  impl->close_dialogs();
  impl->end_asks();
  impl->run_queued();
  // Nothing runs UI work from here on: work posted later (a task's reply, a clipboard read) is
  // dropped at once, so a task waiting on it ends instead of holding the exit.
  (void)impl->queue.close();
  if (impl->final_exit_handler) impl->final_exit_handler();
  return impl->exit_code;
}

// ---- clipboard and launcher ----

Result<void> GtkShell::set_text(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_store(clipboard);
  return {};
}

Result<std::optional<std::string>> GtkShell::get_text() {
  // Known shortcut: the wait_for calls iterate the main loop while they wait for the owner.
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return std::optional<std::string>{};
  std::string out = text;
  g_free(text);
  return std::optional<std::string>(std::move(out));
}

std::vector<std::string> GtkShell::targets() {
  std::vector<std::string> out;
  GdkAtom* atoms = nullptr;
  gint count = 0;
  if (gtk_clipboard_wait_for_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &atoms, &count)) {
    for (gint i = 0; i < count; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      out.emplace_back(name);
      g_free(name);
    }
    g_free(atoms);
  }
  return out;
}

std::optional<std::string> GtkShell::get_bytes(std::string_view target) {
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern(std::string(target).c_str(), FALSE));
  if (data == nullptr) return std::nullopt;
  gint length = 0;
  const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
  std::optional<std::string> out;
  if (bytes != nullptr && length >= 0) out = std::string(reinterpret_cast<const char*>(bytes), length);
  gtk_selection_data_free(data);
  return out;
}

std::string GtkShell::webview_version() {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                     webkit_get_micro_version());
}

}  // namespace torvane
