// Window operations, run on the UI thread for callers on any thread.
#include "gtk/shell_impl.h"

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
  return impl_->window_op([this] { gtk_window_present(GTK_WINDOW(impl_->window)); return true; });
}
bool GtkShell::window_visible() {
  return impl_->window_op([this] { return gtk_widget_get_visible(impl_->window) == TRUE; });
}

}  // namespace torvane
