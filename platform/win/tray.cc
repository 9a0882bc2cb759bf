#include "platform/win/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "sdk/base/base.h"

namespace win {

namespace {
const char kCommandKey[] = "vantorix-tray-command";
}

TrayIcon::~TrayIcon() { Hide(); }

namespace {

// The status area is reached over the session bus; without one (a bare X
// server) there is nowhere to show the icon.
bool HaveSessionBus() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (!bus) return false;
  g_object_unref(bus);
  return true;
}

}  // namespace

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
  if (!HaveSessionBus()) {
    base::LogWrite(base::LOG_LEVEL_WARN, "[win] no session bus: the tray icon is not shown");
    return true;
  }
  AppIndicator* indicator = app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return true;
  app_indicator_set_title(indicator, tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(gmenu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
  base::LogWrite(base::LOG_LEVEL_INFO, "[win] tray icon shown");
  return true;
}

void TrayIcon::Hide() {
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
