// Window operations, run on the UI thread for callers on any thread.
#include "gtk/shell_impl.h"

#include <gdk/gdkwayland.h>
// Xlib's macros (None, Bool, Status…) clash with other headers: it comes last.
#include <gdk/gdkx.h>

namespace torvane {

// Runs a window operation on the UI thread; a caller on another thread waits for it.
bool GtkShell::Impl::window_op(const std::function<bool()>& op) {
  if (std::this_thread::get_id() == ui_thread) return window != nullptr && op();
  return ask_ui<bool>([this, op](const std::shared_ptr<HandOff<bool>>& answer) { answer->put(window != nullptr && op()); },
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
  return impl_->window_op([this] {
    // Wayland's activation asks the seat for our last input; without one it is only shown.
    if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(impl_->window)) &&
        !seat_has_keyboard(gtk_widget_get_display(impl_->window))) {
      gtk_widget_show(impl_->window);
      return true;
    }
    gtk_window_present(GTK_WINDOW(impl_->window));
    return true;
  });
}
bool GtkShell::window_visible() {
  return impl_->window_op([this] { return gtk_widget_get_visible(impl_->window) == TRUE; });
}

void GtkShell::present_for_launch(const SingleInstance::Launch& launch) {
  (void)impl_->window_op([this, &launch] {
    GtkWindow* window = GTK_WINDOW(impl_->window);
    gtk_window_deiconify(window);
    gtk_widget_show(impl_->window);
    GdkDisplay* display = gtk_widget_get_display(impl_->window);
    const std::string& token = launch.activation_token;
    if (!token.empty()) {
      // GTK 3 activates a Wayland window with the display's startup id (xdg-activation), and
      // gives X's to the window manager with the window.
      if (GDK_IS_WAYLAND_DISPLAY(display)) {
        gdk_wayland_display_set_startup_notification_id(display, token.c_str());
      } else {
        gtk_window_set_startup_id(window, token.c_str());
      }
      gtk_window_present(window);
    } else if (GDK_IS_X11_DISPLAY(display)) {
      gtk_window_present(window);
    } else {
      gtk_window_set_urgency_hint(window, TRUE);
    }
    return true;
  });
}

}  // namespace torvane
