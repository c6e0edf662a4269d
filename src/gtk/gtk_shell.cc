/*
 * Puts the main window and its WebKit view on screen, runs GTK's loop and carries work from other
 * threads onto the UI thread. Handlers are stored first; run() then wires the URI schemes, the
 * page script, page messages, window events and Unix signals to them before it enters the loop.
 * Posted work passes through one queue, emptied by a source in the main context. The flags
 * `loop_running` and `loop_ended` decide whether an exit request is queued or ends the process on
 * the spot. After the loop, run() answers whatever still waits before it closes the queue.
 */
#include "gtk/gtk_shell.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "core/app_paths.h"
#include "core/data_files.h"
#include "core/dispatcher.h"
#include "gtk/bridge_script.h"
#include "gtk/page_messages.h"
#include "gtk/shell_impl.h"
#include "platform/random/random.h"
#include "util/hex.h"

#ifndef TORVANE_WEB_EXTENSION_DIR
#define TORVANE_WEB_EXTENSION_DIR ""
#endif

namespace torvane {

// The push answers true only when no drainer is at work, so three posts in a row add one source,
// which runs all three in order. Passing `this` as the source's data is what lets the destructor
// find and remove it.
void GtkShell::Impl::post(std::function<void()> work) {
  if (queue.push(std::move(work))) g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
}

void GtkShell::Impl::end_asks() {
  std::map<std::uint64_t, std::function<void()>> waiting;
  {
    // The flag and the swap share one lock, so an ask registered under it is either in the swapped
    // map or comes after the flag is set. The fallbacks run once the lock is released, so one that
    // needs it again does not block.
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

// Each item runs outside the queue's lock, so it may post more; that push starts no second
// drainer, because this same pass takes it.
void GtkShell::Impl::run_queued() {
  while (auto work = queue.next()) (*work)();
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  // A drain, the ready call or a signal still pending in the main context must not reach a
  // shell that is gone (a later loop of the same process would run it).
  while (g_source_remove_by_user_data(impl_.get())) {
  }
  // The signal sources carry the shell itself as data, not its Impl, so they need their own pass.
  // Each call removes a single source, hence the loops.
  while (g_source_remove_by_user_data(this)) {
  }
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display (is DISPLAY set?)");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  // The thread that creates the shell counts as the UI thread from here on, so run() belongs on it
  // too.
  impl->ui_thread = std::this_thread::get_id();
  impl->key = hex_encode(random_bytes(32));
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::set_invoke_handler(std::function<bool(Invocation)> h) { impl_->invoke_handler = std::move(h); }
// Only a pointer and a reference are kept, so the dispatcher must outlive their use. This replaces
// a handler given to set_invoke_handler, and a later call there replaces this one.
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

void GtkShell::watch_single_instance(SingleInstance& guard,
                                     std::function<void(const SingleInstance::Launch&)> on_second_launch) {
  impl_->guard = &guard;
  impl_->on_second_launch = std::move(on_second_launch);
  // One launch is taken per wake-up; if others wait, the descriptor stays readable and the source
  // fires again. The guard must stay alive as long as this source does.
  g_unix_fd_add(guard.fd(), G_IO_IN,
                [](gint, GIOCondition, gpointer data) -> gboolean {
                  auto* impl = static_cast<Impl*>(data);
                  auto launch = impl->guard->accept_one();
                  if (launch && impl->on_second_launch) impl->on_second_launch(*launch);
                  return G_SOURCE_CONTINUE;
                },
                impl_.get());
}

void GtkShell::post_ui(std::function<void()> work) { impl_->post(std::move(work)); }

bool GtkShell::on_ui_thread() const { return std::this_thread::get_id() == impl_->ui_thread; }

void GtkShell::Impl::exit_requested(std::optional<int> code) {
  // An exit still queued when the loop stops is run by run_queued() afterwards; this return keeps
  // it from calling gtk_main_quit() with no loop, and keeps the first exit code.
  if (loop_ended.load()) return;
  // A handler that answers true holds the exit off and the loop goes on.
  if (exit_request_handler && exit_request_handler(code)) return;
  exit_code = code.value_or(0);
  loop_ended.store(true);
  gtk_main_quit();
}

void GtkShell::request_exit(std::optional<int> code) {
  if (!impl_->loop_running.load() || impl_->loop_ended.load()) {
    // Nothing will take the request: clean up and end here.
    if (impl_->final_exit_handler) impl_->final_exit_handler();
    // `_exit` skips the usual flush of stdio, so buffered output would be lost without this.
    std::fflush(nullptr);
    ::_exit(code.value_or(0));
  }
  post_ui([impl = impl_.get(), code] { impl->exit_requested(code); });
}

int GtkShell::run() {
  Impl* impl = impl_.get();
  const std::filesystem::path& web_data = impl->options.web_data_dir;
  // Made here to be 0700 from the start; where that fails WebKit makes what it needs itself.
  (void)make_private_folder_chain(web_data);
  auto website_data = adopt_ref(webkit_website_data_manager_new(
      "base-data-directory", (web_data / "data").c_str(), "base-cache-directory", (web_data / "cache").c_str(), nullptr));
  impl->context = adopt_ref(webkit_web_context_new_with_website_data_manager(website_data.get()));
  std::string extension_dir = impl->options.web_extension_dir.empty()
                                  ? std::string(TORVANE_WEB_EXTENSION_DIR)
                                  : impl->options.web_extension_dir.string();
  // WebKit heeds this directory only if it is set before the context loads anything.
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
  // The script is built with the key, so it goes only into the top frame of pages under this
  // origin, before their own scripts run.
  const char* allow[] = {"tvapp://localhost/*", nullptr};
  std::string script = bridge_script(impl->key);
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      allow, nullptr);
  webkit_user_content_manager_add_script(content.get(), user_script);
  webkit_user_script_unref(user_script);

  // Both properties can be set only at construction. The window takes ownership of the view when
  // it is added, so `impl->view` is a borrowed pointer, cleared when the window is destroyed.
  impl->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context.get(), "user-content-manager", content.get(), nullptr));
  impl->watch_navigation();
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
                     static_cast<Impl*>(data)->app_page_shown.store(false);
                   }),
                   impl);

  // Every window, the dialogs too, shows the program's own picture.
  GList* pictures = nullptr;
  // The list owns each released picture; GTK takes references of its own, so the list is freed
  // with its references below.
  for (int size : kProgramPictureSizes) pictures = g_list_append(pictures, program_picture(size).release());
  gtk_window_set_default_icon_list(pictures);
  g_list_free_full(pictures, g_object_unref);

  impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl->window), impl->options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl->window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* impl = static_cast<Impl*>(data);
                     // TRUE keeps the window open. FALSE lets GTK destroy it, which leads to the
                     // "destroy" handler and the exit request there.
                     return impl->close_handler && impl->close_handler() ? TRUE : FALSE;
                   }),
                   impl);
  // Asked for when a second launch had no token to bring it forward with: met once it has
  // the focus.
  g_signal_connect(impl->window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(impl->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->window = nullptr;
                     impl->view = nullptr;
                     impl->app_page_shown.store(false);
                     // The last window gone ends the program, as an exit request would.
                     impl->exit_requested(std::nullopt);
                   }),
                   impl);

  // GLib calls this from the main loop, not in signal context, so it may run ordinary code. A
  // termination handler replaces the exit request altogether.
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

  impl->watch_clipboard_owner();
  gtk_widget_show_all(impl->window);
  webkit_web_view_load_uri(impl->view, (std::string(kOrigin) + impl->options.start_path).c_str());
  // Idle priority is lower than that of posted work, so work queued before the loop starts runs
  // ahead of the ready handler.
  g_idle_add(+[](gpointer data) -> gboolean {
               auto* impl = static_cast<Impl*>(data);
               if (impl->ready_handler) impl->ready_handler();
               return G_SOURCE_REMOVE;
             },
             impl);

  impl->loop_running.store(true);
  gtk_main();
  impl->loop_ended.store(true);
  // The order matters: open dialogs are answered as closed first, the remaining asks then get
  // their fallbacks, and run_queued() last runs what the loop left and what those answers posted.
  impl->close_dialogs();
  impl->end_asks();
  impl->run_queued();
  // A clipboard read still waiting is dropped: its command answers as for a held clipboard.
  impl->clipboard_reads->pending.clear();
  // The filter holds a bare pointer to the clipboard reads, so it must go before they do.
  impl->unwatch_clipboard_owner();
  // Nothing runs UI work from here on: work posted later (a task's reply, a clipboard read) is
  // dropped at once, so a task waiting on it ends instead of holding the exit.
  (void)impl->queue.close();  // what still waited goes here, outside the queue's lock
  if (impl->final_exit_handler) impl->final_exit_handler();
  return impl->exit_code;
}

// Asks the library loaded at run time, which can differ from the headers the program was built
// with.
std::string GtkShell::webview_version() {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                     webkit_get_micro_version());
}

}  // namespace torvane
