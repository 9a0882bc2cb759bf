// A desktop panel's status area, as a test needs it: on the session bus at
// the address given, it is the status-notifier watcher with a host
// registered (a panel that shows icons), and appends a line "item <name>"
// to the file given for every icon it shows: an item registered with it
// whose status is not passive, as a panel shows it, once each (a watcher
// lists an item once however often it registers) ("ready" once it
// holds the watcher's name). It leaves the bus when it ends (SIGTERM), as a
// panel that quits.
//
//   status_notifier_host <bus address> <file>
#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <map>
#include <string>

#include "testing/status_notifier/watcher_interface.h"

namespace {

const char* g_file = nullptr;
GDBusConnection* g_bus = nullptr;

// An item registered with the watcher: the bus name to show it by, and
// whether it has been shown. Keyed by its bus name and object path.
struct Item {
  std::string name;
  bool shown = false;
};
std::map<std::string, Item> g_items;

void Note(const std::string& line) {
  if (FILE* out = std::fopen(g_file, "a")) {
    std::fputs((line + "\n").c_str(), out);
    std::fclose(out);
  }
}

// The item's status now: a panel shows an item that is not passive.
void OnStatus(const std::string& key, const gchar* status) {
  auto it = g_items.find(key);
  if (it == g_items.end() || it->second.shown || !status || g_strcmp0(status, "Passive") == 0) return;
  it->second.shown = true;
  Note("item " + it->second.name);
}

void OnStatusReply(GObject* source, GAsyncResult* result, gpointer data) {
  const std::string key = static_cast<const char*>(data);
  g_free(data);
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) OnStatus(key, g_variant_get_string(value, nullptr));
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
}

void OnMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item gives its object path (on the sender's connection) or a bus
    // name (with the usual path).
    const bool byPath = service && service[0] == '/';
    const std::string name = byPath || !service || !service[0] ? sender : service;
    const std::string path = byPath ? service : "/StatusNotifierItem";
    const std::string key = name + " " + path;
    if (g_items.emplace(key, Item{name}).second) {
      // Its status as it changes, and as it is (asked after subscribing:
      // a change in between is in the answer).
      g_dbus_connection_signal_subscribe(
          g_bus, name.c_str(), "org.kde.StatusNotifierItem", "NewStatus", path.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
             gpointer data) {
            const gchar* status = nullptr;
            if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) g_variant_get(parameters, "(&s)", &status);
            OnStatus(static_cast<const char*>(data), status);
          },
          g_strdup(key.c_str()), g_free);
      g_dbus_connection_call(g_bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Status"), G_VARIANT_TYPE("(v)"),
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, OnStatusReply, g_strdup(key.c_str()));
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* OnProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                     gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <bus address> <file>\n", argv[0]);
    return 2;
  }
  g_file = argv[2];
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no bus: %s\n", error ? error->message : "?");
    return 1;
  }
  g_bus = bus;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(vxtest::kStatusNotifierWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {OnMethod, OnProperty, nullptr, {}};
  if (g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr,
                                        nullptr, nullptr) == 0)
    return 1;
  // 4: do not queue behind another owner.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  guint32 result = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
  }
  if (result != 1) return 1;  // not the primary owner
  g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                "StatusNotifierHostRegistered", nullptr, nullptr);
  Note("ready");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(
      SIGTERM,
      [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  g_dbus_node_info_unref(node);
  g_main_loop_unref(loop);
  return 0;
}
