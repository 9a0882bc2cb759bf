#include "platform/win/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "sdk/base/base.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace win {

namespace {
const char kCommandKey[] = "vantorix-tray-command";
const char kWatcherName[] = "org.kde.StatusNotifierWatcher";
const char kWatcherPath[] = "/StatusNotifierWatcher";
// A status area that comes back within this time (a panel restarting) is
// taken as never gone; the changes of one restart arrive together.
constexpr unsigned kSettleMs = 500;
// How long the watcher may take to say whether a host is registered.
constexpr int kHostQuestionMs = 2000;
// How long ayatana-appindicator may take to reach the watcher by itself
// before the item is registered for it (see CheckRegistered).
constexpr unsigned kRegisterCheckMs = 3000;
}

TrayIcon::~TrayIcon() {
  Hide();
  if (indicator_) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
    indicator_ = nullptr;
  }
}

namespace {

GVariant* HostQuestion() {
  return g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered");
}

// The watcher's answer to HostQuestion; false without one. Takes the reply.
bool HostRegisteredIn(GVariant* reply) {
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

// A status-notifier host takes icons over the session bus: present when the
// bus's watcher says one is registered. A bus alone (a desktop without a
// tray, as GNOME is by default) shows nothing.
bool HaveStatusNotifierHost() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (!bus) return false;
  error = nullptr;
  // Not started on demand: a watcher that is not running has no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get", HostQuestion(), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  if (error) g_error_free(error);
  g_object_unref(bus);
  return HostRegisteredIn(reply);
}

std::string TraySelectionName(GdkDisplay* display) {
  GdkScreen* screen = gdk_display_get_default_screen(display);
  return "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
}

// The older tray: a program owning the screen's system-tray selection
// embeds icon windows (XEmbed).
bool HaveXEmbedTray() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display),
                            gdk_x11_get_xatom_by_name_for_display(display, TraySelectionName(display).c_str())) !=
         None;
}

}  // namespace

bool TrayIcon::StatusAreaPresent() {
  return gdk_display_get_default() && (HaveStatusNotifierHost() || HaveXEmbedTray());
}

bool TrayIcon::Show(const std::string& id, const std::string& icon, const std::string& tooltip,
                    const std::vector<TrayMenuItem>& menu, std::function<void(int command)> on_command) {
  if (menu_ || !gdk_display_get_default()) return false;
  on_command_ = std::move(on_command);
  GtkWidget* gmenu = gtk_menu_new();
  for (const TrayMenuItem& item : menu) {
    GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.separator) {
      g_object_set_data(G_OBJECT(w), kCommandKey, GINT_TO_POINTER(item.command));
      g_signal_connect(w, "activate", G_CALLBACK(&TrayIcon::OnActivate), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gmenu), w);
  }
  gtk_widget_show_all(gmenu);
  g_object_ref_sink(gmenu);
  menu_ = gmenu;
  id_ = id;
  icon_ = icon;
  tooltip_ = tooltip;
  // Watched before the icon docks: watched only afterwards, the first end
  // of the XEmbed tray went unreported (GTK 3).
  WatchStatusAreas();
  if (HaveStatusNotifierHost()) ShowIndicator(id, icon, tooltip);
  else if (HaveXEmbedTray()) ShowStatusIcon(icon, tooltip);
  else base::LogWrite(base::LOG_LEVEL_WARN, "[win] no status-notifier host and no tray: the tray icon is not shown");
  return true;
}

void TrayIcon::WatchStatusAreas() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (bus) {
    bus_ = bus;
    // The watcher leaving the bus takes its hosts with it; a host leaving
    // while the watcher stays is announced by the watcher.
    name_watch_ = g_bus_watch_name_on_connection(
        bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          static_cast<TrayIcon*>(data)->ScheduleRecheck();
        },
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<TrayIcon*>(data)->ScheduleRecheck(); }, this,
        nullptr);
    host_signals_ = g_dbus_connection_signal_subscribe(
        bus, nullptr, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer data) {
          if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0 ||
              g_strcmp0(signal, "StatusNotifierHostUnregistered") == 0)
            static_cast<TrayIcon*>(data)->ScheduleRecheck();
        },
        this, nullptr);
  }
  // The XEmbed tray is the owner of a selection: GTK reports its changes,
  // its owner's end included.
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) {
    GtkClipboard* selection =
        gtk_clipboard_get_for_display(display, gdk_atom_intern(TraySelectionName(display).c_str(), FALSE));
    selection_handler_ = g_signal_connect(
        selection, "owner-change",
        G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer data) { static_cast<TrayIcon*>(data)->ScheduleRecheck(); }),
        this);
    tray_selection_ = selection;
  }
}

void TrayIcon::StopWatching() {
  if (recheck_source_) g_source_remove(recheck_source_);
  recheck_source_ = 0;
  if (cancellable_) {
    g_cancellable_cancel(G_CANCELLABLE(cancellable_));
    g_object_unref(cancellable_);
    cancellable_ = nullptr;
  }
  if (name_watch_) g_bus_unwatch_name(name_watch_);
  name_watch_ = 0;
  if (host_signals_) g_dbus_connection_signal_unsubscribe(G_DBUS_CONNECTION(bus_), host_signals_);
  host_signals_ = 0;
  if (bus_) g_object_unref(bus_);
  bus_ = nullptr;
  if (tray_selection_) g_signal_handler_disconnect(tray_selection_, selection_handler_);
  tray_selection_ = nullptr;
  selection_handler_ = 0;
}

void TrayIcon::ScheduleRecheck() {
  if (recheck_source_) g_source_remove(recheck_source_);
  recheck_source_ = g_timeout_add(
      kSettleMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<TrayIcon*>(data);
        self->recheck_source_ = 0;
        self->Recheck();
        return G_SOURCE_REMOVE;
      },
      this);
}

void TrayIcon::Recheck() {
  if (cancellable_) {
    g_cancellable_cancel(G_CANCELLABLE(cancellable_));
    g_object_unref(cancellable_);
    cancellable_ = nullptr;
  }
  if (!bus_) {
    Apply(false, HaveXEmbedTray());
    return;
  }
  // Asked without waiting: a watcher in the middle of a restart must not
  // hold up the UI thread.
  cancellable_ = g_cancellable_new();
  g_dbus_connection_call(G_DBUS_CONNECTION(bus_), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                         "Get", HostQuestion(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         kHostQuestionMs, G_CANCELLABLE(cancellable_),
                         reinterpret_cast<GAsyncReadyCallback>(&TrayIcon::OnHostReply), this);
}

void TrayIcon::OnHostReply(void* source, void* result, void* data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), G_ASYNC_RESULT(result), &error);
  // Cancelled: the icon was hidden (and may be gone) or asked again.
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  auto* self = static_cast<TrayIcon*>(data);
  // A watcher too busy to answer is no news: the icon stays where it is.
  const bool no_news = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  if (error) g_error_free(error);
  const bool host = no_news ? self->indicator_shown_ : HostRegisteredIn(reply);
  self->Apply(host, HaveXEmbedTray());
}

void TrayIcon::Apply(bool status_notifier_host, bool xembed_tray) {
  if (!menu_) return;
  const bool had = HasStatusArea();
  // The icon stays where it is while that status area is there; else it
  // goes to the one there is, the status-notifier host first.
  if (!(indicator_shown_ && status_notifier_host) && !(status_icon_ && xembed_tray)) {
    DropIcon();
    if (status_notifier_host) ShowIndicator(id_, icon_, tooltip_);
    else if (xembed_tray) ShowStatusIcon(icon_, tooltip_);
  }
  const bool has = HasStatusArea();
  if (had == has) return;
  base::LogWrite(base::LOG_LEVEL_INFO, has ? "[win] a status area took the tray icon again"
                                           : "[win] the status area holding the tray icon has gone");
  std::function<void(bool)> cb = on_change_;
  if (cb) cb(has);
}

bool TrayIcon::ShowIndicator(const std::string& id, const std::string& icon, const std::string& tooltip) {
  if (!indicator_) {
    AppIndicator* made = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!made) return true;
    g_signal_connect(made, "connection-changed", G_CALLBACK(&TrayIcon::OnIndicatorConnection), this);
    indicator_ = made;
    indicator_registered_ = false;
  }
  AppIndicator* indicator = static_cast<AppIndicator*>(indicator_);
  app_indicator_set_icon_full(indicator, icon.c_str(), tooltip.c_str());
  app_indicator_set_title(indicator, tooltip.c_str());
  if (app_indicator_get_menu(indicator) != GTK_MENU(menu_)) app_indicator_set_menu(indicator, GTK_MENU(menu_));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_shown_ = true;
  ScheduleRegisterCheck();
  base::LogWrite(base::LOG_LEVEL_INFO, "[win] tray icon shown");
  return true;
}

void TrayIcon::OnIndicatorConnection(void* /*indicator*/, int connected, void* data) {
  static_cast<TrayIcon*>(data)->indicator_registered_ = connected != 0;
}

void TrayIcon::ScheduleRegisterCheck() {
  if (register_check_) g_source_remove(register_check_);
  register_check_ = g_timeout_add(
      kRegisterCheckMs,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<TrayIcon*>(data);
        self->register_check_ = 0;
        self->CheckRegistered();
        return G_SOURCE_REMOVE;
      },
      this);
}

// ayatana-appindicator, as a new item, watches the watcher's name and gets
// the session bus, both without waiting, and makes its way to the watcher
// when the name is there, with the bus it was given. When the name's owner
// is known before the bus is given, it has no bus to make its way with
// ("g_dbus_proxy_new: assertion ... failed") and never registers: the item
// is on the bus, but no panel shows it until the watcher's owner changes.
// So when the item has not reached the watcher, and the library has not
// even found it, a while after being shown, the item is registered here
// with its path, from the same connection, as the library does.
void TrayIcon::CheckRegistered() {
  if (!indicator_shown_ || indicator_registered_ || !bus_) return;
  gboolean found = FALSE;
  g_object_get(indicator_, "connected", &found, nullptr);
  if (found) return;  // its registration is under way
  // The library's path for an item: the id with all but letters, digits and
  // underscores made underscores.
  std::string path = "/org/ayatana/NotificationItem/";
  for (char c : id_) path += g_ascii_isalnum(c) || c == '_' ? c : '_';
  base::LogWrite(base::LOG_LEVEL_WARN,
                 "[win] the tray icon did not reach the status-notifier watcher by itself: registered for it");
  g_dbus_connection_call(G_DBUS_CONNECTION(bus_), kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", path.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

bool TrayIcon::ShowStatusIcon(const std::string& icon, const std::string& tooltip) {
  // The only way into an XEmbed tray GTK still has; made visible, so that
  // its window docks as soon as it is made.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* status = g_file_test(icon.c_str(), G_FILE_TEST_EXISTS) ? gtk_status_icon_new_from_file(icon.c_str())
                                                                        : gtk_status_icon_new_from_icon_name(icon.c_str());
  gtk_status_icon_set_tooltip_text(status, tooltip.c_str());
  gtk_status_icon_set_title(status, tooltip.c_str());
  gtk_status_icon_set_visible(status, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_signal_connect(status, "activate", G_CALLBACK(&TrayIcon::OnStatusActivate), this);
  g_signal_connect(status, "popup-menu", G_CALLBACK(&TrayIcon::OnStatusMenu), this);
  status_icon_ = status;
  base::LogWrite(base::LOG_LEVEL_INFO, "[win] tray icon shown in the XEmbed tray");
  return true;
}

void TrayIcon::OnStatusActivate(void* /*status*/, void* data) {
  auto* self = static_cast<TrayIcon*>(data);
  std::function<void()> cb = self->on_activate_;
  if (cb) cb();
}

void TrayIcon::OnStatusMenu(void* status, unsigned button, unsigned time, void* data) {
  auto* self = static_cast<TrayIcon*>(data);
  if (!self->menu_) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_menu_popup(GTK_MENU(self->menu_), nullptr, nullptr, gtk_status_icon_position_menu, status, button, time);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void TrayIcon::Hide() {
  StopWatching();
  DropIcon();
  if (menu_) {
    g_signal_handlers_disconnect_by_data(menu_, this);
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* c = children; c; c = c->next) g_signal_handlers_disconnect_by_data(c->data, this);
    g_list_free(children);
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
    menu_ = nullptr;
  }
}

void TrayIcon::DropIcon() {
  if (status_icon_) {
    g_signal_handlers_disconnect_by_data(status_icon_, this);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(GTK_STATUS_ICON(status_icon_), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(status_icon_);
    status_icon_ = nullptr;
  }
  if (register_check_) g_source_remove(register_check_);
  register_check_ = 0;
  // The item stays, passive: a panel hides it.
  if (indicator_shown_)
    app_indicator_set_status(static_cast<AppIndicator*>(indicator_), APP_INDICATOR_STATUS_PASSIVE);
  indicator_shown_ = false;
}

bool TrayIcon::ChooseForTesting(int command) {
  if (!menu_) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  bool found = false;
  for (GList* c = children; c && !found; c = c->next) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(c->data)) continue;
    if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(c->data), kCommandKey)) == command) {
      gtk_menu_item_activate(GTK_MENU_ITEM(c->data));
      found = true;
    }
  }
  g_list_free(children);
  return found;
}

void TrayIcon::OnActivate(void* item, void* data) {
  auto* self = static_cast<TrayIcon*>(data);
  int command = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kCommandKey));
  std::function<void(int)> cb = self->on_command_;
  if (cb) cb(command);
}

}  // namespace win
