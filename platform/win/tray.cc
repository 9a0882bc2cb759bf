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
}

TrayIcon::~TrayIcon() { Hide(); }

namespace {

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
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  if (error) g_error_free(error);
  g_object_unref(bus);
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

// The older tray: a program owning the screen's system-tray selection
// embeds icon windows (XEmbed).
bool HaveXEmbedTray() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display),
                            gdk_x11_get_xatom_by_name_for_display(display, name.c_str())) != None;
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
  if (HaveStatusNotifierHost()) return ShowIndicator(id, icon, tooltip);
  if (HaveXEmbedTray()) return ShowStatusIcon(icon, tooltip);
  base::LogWrite(base::LOG_LEVEL_WARN, "[win] no status-notifier host and no tray: the tray icon is not shown");
  return true;
}

bool TrayIcon::ShowIndicator(const std::string& id, const std::string& icon, const std::string& tooltip) {
  GtkWidget* gmenu = GTK_WIDGET(menu_);
  AppIndicator* indicator = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return true;
  app_indicator_set_title(indicator, tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(gmenu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
  base::LogWrite(base::LOG_LEVEL_INFO, "[win] tray icon shown");
  return true;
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
  if (status_icon_) {
    g_signal_handlers_disconnect_by_data(status_icon_, this);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(GTK_STATUS_ICON(status_icon_), FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(status_icon_);
    status_icon_ = nullptr;
  }
  if (indicator_) {
    AppIndicator* indicator = static_cast<AppIndicator*>(indicator_);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);
    indicator_ = nullptr;
  }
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
