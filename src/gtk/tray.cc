// The tray icon: an AppIndicator with the tray's menu, where a StatusNotifier host shows it.
#include "gtk/shell_impl.h"

namespace torvane {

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

}  // namespace torvane
