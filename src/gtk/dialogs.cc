// Dialogs: the page's alert and confirm, blocking message dialogs, and their end with the loop.
// Each is named for screen readers by its title, answers no key in its first moments or from
// another window, and has its refusing button (unless told otherwise) focused and default.
#include <algorithm>
#include <cstdio>

#include "gtk/shell_impl.h"
#include "util/json.h"

namespace torvane {
namespace {

// No key answers a dialog this long after it appears: typing meant for the page, or a key
// held as it opens, must not answer a question the user has not read.
constexpr gint64 kKeyGuardMicroseconds = 500'000;
constexpr char kShownAt[] = "torvane-shown-at";

// Whether a key may answer the dialog: only once the guard has passed since it was mapped,
// while it is the active window and the key came to it. GTK hands a modal dialog the keys of
// every window of the program, the main window's too while the window manager or compositor
// keeps the focus there; those answer nothing.
gboolean hold_key(GtkWidget* dialog, GdkEventKey* event, gpointer) {
  const auto* shown_at = static_cast<const gint64*>(g_object_get_data(G_OBJECT(dialog), kShownAt));
  if (shown_at == nullptr || *shown_at == 0 || g_get_monotonic_time() - *shown_at < kKeyGuardMicroseconds) return TRUE;
  if (!gtk_window_is_active(GTK_WINDOW(dialog))) return TRUE;
  if (event->window == nullptr || gdk_window_get_toplevel(event->window) != gtk_widget_get_window(dialog)) return TRUE;
  return FALSE;
}

void note_shown(GtkWidget* dialog) {
  *static_cast<gint64*>(g_object_get_data(G_OBJECT(dialog), kShownAt)) = g_get_monotonic_time();
}

void guard_keys(GtkWidget* dialog) {
  g_object_set_data_full(G_OBJECT(dialog), kShownAt, g_new0(gint64, 1), g_free);
  // Counted from GTK's map, and again from the display server's where it tells (X11's map
  // event, which comes once the window manager shows the window; Wayland sends none).
  g_signal_connect(dialog, "map", G_CALLBACK(note_shown), nullptr);
  g_signal_connect(dialog, "map-event", G_CALLBACK(+[](GtkWidget* d, GdkEvent*, gpointer) -> gboolean {
                     note_shown(d);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(hold_key), nullptr);
  g_signal_connect(dialog, "key-release-event", G_CALLBACK(hold_key), nullptr);
}

// A screen reader announces the dialog by its title and reads its text as the description
// (GTK names a message dialog by its kind alone: "Warning").
void name_for_screen_readers(GtkWidget* dialog) {
  AtkObject* accessible = gtk_widget_get_accessible(dialog);
  if (accessible == nullptr) return;
  if (const char* title = gtk_window_get_title(GTK_WINDOW(dialog))) atk_object_set_name(accessible, title);
  if (GTK_IS_MESSAGE_DIALOG(dialog)) {
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    if (text != nullptr) atk_object_set_description(accessible, text);
    g_free(text);
  }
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

void GtkShell::Impl::close_dialogs() {
  // Whatever still waits for an answer gets "closed".
  auto dialogs = open_dialogs;
  for (GtkWidget* dialog : dialogs) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
}

std::optional<std::string> GtkShell::message_blocking(const MessageDialog& message) {
  if (on_ui_thread()) {
    // Waiting here would wait for the loop it blocks.
    std::fputs("message_blocking called on the UI thread; answered as closed\n", stderr);
    return std::nullopt;
  }
  using Answer = std::optional<std::string>;
  return impl_->ask_ui<Answer>(
      [impl = impl_.get(), message](const std::shared_ptr<HandOff<Answer>>& answer) {
        GtkWidget* dialog = gtk_message_dialog_new(impl->parent(), GTK_DIALOG_MODAL, message_type(message.kind),
                                                   GTK_BUTTONS_NONE, "%s", message.text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), message.title.c_str());
        for (std::size_t i = 0; i < message.buttons.size(); ++i) {
          gtk_dialog_add_button(GTK_DIALOG(dialog), message.buttons[i].c_str(), static_cast<int>(i));
        }
        if (!message.buttons.empty()) {
          // The default has the focus too, so Enter, Space and keypad Enter all answer it;
          // GTK would focus the first button added.
          const auto chosen = static_cast<gint>(
              std::min(message.default_button.value_or(message.buttons.size() - 1), message.buttons.size() - 1));
          gtk_dialog_set_default_response(GTK_DIALOG(dialog), chosen);
          if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), chosen)) {
            gtk_widget_grab_focus(button);
          }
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
  guard_keys(dialog);
  name_for_screen_readers(dialog);
  gtk_widget_show(dialog);
}

// The page's own dialogs: alert answers at once, confirm when the user has chosen.
void GtkShell::Impl::page_dialog(Invocation invocation) {
  std::string text;
  if (const json::Value value = body_value(invocation.body); value.is_object() && value.contains("text") && value["text"].is_string()) {
    text = value["text"].get<std::string>();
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

}  // namespace torvane
