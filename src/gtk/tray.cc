// The tray icon: an AppIndicator with the tray's menu, the program's own picture and its name
// for screen readers. A StatusNotifier host shows it; the
// watcher says whether one is registered, and the tray counts as shown only while it says so.
#include "gtk/shell_impl.h"

namespace torvane {
namespace {

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

GVariant* host_question() { return g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"); }

// The watcher's answer: shown when a host is registered, else why nothing shows the icon.
// Takes the reply and the error.
Result<void> host_answer(GVariant* reply, GError* error) {
  if (reply == nullptr) {
    std::string text = error ? error->message : "no answer";
    g_clear_error(&error);
    return fail("the StatusNotifierWatcher does not say whether a host shows icons: " + text);
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  if (!registered) return fail("no StatusNotifier host is registered with the StatusNotifierWatcher");
  return {};
}

bool watcher_on_bus(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  gboolean has_owner = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &has_owner);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  return has_owner;
}

constexpr char kPictureName[] = "torvane";
// Where the program's picture cannot be written: a themed name every desktop has.
constexpr char kThemedIcon[] = "text-x-generic";

GObjectRef<AppIndicator> build_indicator(TrayMenu& tray, GtkShell::Impl* impl) {
  // The item names the folder its picture is in, so that every host draws the program's own.
  const std::filesystem::path& dir = impl->options.icon_dir;
  Result<void> installed = dir.empty() ? fail("no folder for the picture") : install_program_picture(dir, kPictureName);
  auto indicator = adopt_ref(app_indicator_new(tray.id.c_str(), installed ? kPictureName : kThemedIcon,
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (installed) app_indicator_set_icon_theme_path(indicator.get(), dir.c_str());
  // What a screen reader says for the icon.
  app_indicator_set_icon_full(indicator.get(), installed ? kPictureName : kThemedIcon, tray.tooltip.c_str());
  // AppIndicator has no tooltip; its title is what hosts show instead.
  app_indicator_set_title(indicator.get(), tray.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (const auto& item : tray.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(widget), "torvane-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer data) {
                       auto* impl = static_cast<GtkShell::Impl*>(data);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "torvane-id"));
                       if (impl->tray && impl->tray->on_menu && id) impl->tray->on_menu(id);
                     }),
                     impl);
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    if (first == nullptr) first = widget;
  }
  app_indicator_set_menu(indicator.get(), GTK_MENU(menu));
  // There is no left click on an AppIndicator: a middle click chooses the first item ("show").
  if (first) app_indicator_set_secondary_activate_target(indicator.get(), first);
  app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  return indicator;
}

}  // namespace

TrayWatch::~TrayWatch() {
  if (question) g_cancellable_cancel(question.get());
  if (host_signals != 0) g_dbus_connection_signal_unsubscribe(bus.get(), host_signals);
  if (name_watch != 0) g_bus_unwatch_name(name_watch);
}

void GtkShell::Impl::ask_tray_host() {
  if (!tray_watch) return;
  if (tray_watch->question) g_cancellable_cancel(tray_watch->question.get());
  tray_watch->question = adopt_ref(g_cancellable_new());
  g_dbus_connection_call(
      tray_watch->bus.get(), kWatcher, kWatcherPath, kProperties, "Get", host_question(), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, tray_watch->question.get(),
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // Cancelled by a newer question or by the shell's end, which may have gone already.
        if (reply == nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          return;
        }
        static_cast<Impl*>(data)->tray_shown(host_answer(reply, error));
      },
      this);
}

void GtkShell::Impl::tray_shown(const Result<void>& shown) {
  if (!tray_watch || tray_watch->shown == shown.has_value()) return;
  tray_watch->shown = shown.has_value();
  if (tray && tray->on_shown) tray->on_shown(shown.has_value(), shown ? std::string() : shown.error().message);
}

Result<void> GtkShell::create_tray(TrayMenu tray_menu) {
  // A tray icon that no StatusNotifier host shows is never seen; the window must then stay
  // reachable, so say so instead of pretending.
  GError* error = nullptr;
  auto bus = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    std::string text = error ? error->message : "no session bus";
    g_clear_error(&error);
    return fail("no session bus: " + text);
  }
  if (!watcher_on_bus(bus.get())) return fail("no StatusNotifierWatcher on the session bus");

  impl_->tray = std::move(tray_menu);
  impl_->indicator = build_indicator(*impl_->tray, impl_.get());

  // Followed before the first question, so that a host coming or going meanwhile is not missed.
  auto watch = std::make_unique<TrayWatch>();
  watch->bus = add_ref(bus.get());
  watch->host_signals = g_dbus_connection_signal_subscribe(
      bus.get(), kWatcher, kWatcher, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer data) {
        // Another host may still be registered when one leaves: the watcher's answer decides.
        if (std::string_view(signal).starts_with("StatusNotifierHost")) static_cast<Impl*>(data)->ask_tray_host();
      },
      impl_.get(), nullptr);
  watch->name_watch = g_bus_watch_name_on_connection(
      bus.get(), kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<Impl*>(data)->ask_tray_host(); },
      +[](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->tray_shown(fail("the StatusNotifierWatcher left the session bus"));
      },
      impl_.get(), nullptr);
  impl_->tray_watch = std::move(watch);

  // At set-up the answer is waited for, so that the first close already knows it.
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), kWatcher, kWatcherPath, kProperties, "Get",
                                                host_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                                                1000, nullptr, &error);
  Result<void> shown = host_answer(reply, error);
  impl_->tray_watch->shown = shown.has_value();
  return shown;
}

}  // namespace torvane
