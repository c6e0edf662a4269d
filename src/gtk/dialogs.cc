// Dialogs: the page's alert and confirm, blocking message dialogs, and their end with the loop.
#include <cstdio>

#include "gtk/shell_impl.h"
#include "util/json.h"

namespace torvane {
namespace {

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

}  // namespace torvane
