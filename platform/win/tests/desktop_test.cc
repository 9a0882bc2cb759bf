// Clipboard, global hot key and tray icon on a real X display (Xvfb), with
// xclip and xdotool as the other programs. Skipped without a display.
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/win/clipboard.h"
#include "platform/win/hotkey.h"
#include "platform/win/tray.h"
#include "testing/status_notifier/watcher_interface.h"
#include "testing/child_process/child_process.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>

namespace win {
namespace {

using ui::gtk_test::PumpUntil;
using ui::gtk_test::RunPumping;

TEST(HotKeyNames, AcceleratorTexts) {
  EXPECT_EQ(HotKeyAccelerator(MOD_ALT, 'X'), "<Alt>X");
  EXPECT_EQ(HotKeyAccelerator(MOD_CONTROL | MOD_SHIFT, '5'), "<Ctrl><Shift>5");
  EXPECT_EQ(HotKeyAccelerator(0, VK_F5), "F5");
  EXPECT_EQ(HotKeyAccelerator(MOD_ALT, VK_LEFT), "");
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display (DISPLAY=" << (getenv("DISPLAY") ? getenv("DISPLAY") : "unset") << ")";
  }
};

TEST_F(DesktopTest, ClipboardTextRoundTripsThroughXclipAndIsWatched) {
  ui::gtk_test::RunOnUiThread([&] {
    int changes = 0;
    ClipboardWatcher watcher;
    ASSERT_TRUE(watcher.Start([&] { ++changes; }));
    EXPECT_FALSE(watcher.Start([] {}));

    // Written here, read by another program.
    const std::string ours = "复制的设备码 ABC-123";
    ASSERT_TRUE(SetClipboardText(ours));
    EXPECT_TRUE(PumpUntil([&] { return changes >= 1; }));
    std::string read;
    ASSERT_TRUE(RunPumping({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, &read));
    EXPECT_EQ(read, ours);
    EXPECT_EQ(GetClipboardText(), ours);

    // Written by another program: the watch fires and the text reads back.
    std::string file = std::filesystem::temp_directory_path() / ("clip_" + std::to_string(getpid()) + ".txt");
    std::ofstream(file) << "from outside";
    int before = changes;
    ASSERT_TRUE(RunPumping({"/bin/sh", "-c", "/usr/bin/xclip -selection clipboard -i " + file + " >/dev/null 2>&1"}));
    EXPECT_TRUE(PumpUntil([&] { return changes > before; }));
    EXPECT_EQ(GetClipboardText(), "from outside");
    std::filesystem::remove(file);

    // Taking the clipboard back lets xclip's server end.
    watcher.Stop();
    int stopped_at = changes;
    ASSERT_TRUE(SetClipboardText("done"));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(changes, stopped_at);
  });
}

TEST_F(DesktopTest, ClipboardTargetsAreSeenBeforeTheTextIsRead) {
  ui::gtk_test::RunOnUiThread([&] {
    const std::string hint = "x-kde-passwordManagerHint";
    ASSERT_TRUE(SetClipboardText("plain"));
    EXPECT_FALSE(ClipboardOffersTarget(hint));
    EXPECT_FALSE(ClipboardOffersTarget(""));
    // Another program offering the marker (xclip serves one target).
    std::string file = std::filesystem::temp_directory_path() / ("hint_" + std::to_string(getpid()) + ".txt");
    std::ofstream(file) << "secret";
    ASSERT_TRUE(RunPumping(
        {"/bin/sh", "-c", "/usr/bin/xclip -selection clipboard -t " + hint + " -i " + file + " >/dev/null 2>&1"}));
    EXPECT_TRUE(PumpUntil([&] { return ClipboardOffersTarget(hint); }));
    EXPECT_FALSE(ClipboardOffersTarget("x-some-other-target"));
    std::filesystem::remove(file);
    // Taking the clipboard back ends xclip and the marker with it.
    ASSERT_TRUE(SetClipboardText("done"));
    EXPECT_FALSE(ClipboardOffersTarget(hint));
  });
}

TEST_F(DesktopTest, HotKeyFiresForTheKeyAnywhere) {
  ui::gtk_test::RunOnUiThread([&] {
    std::vector<int> fired;
    // Another program on this display (a test's main window) may hold the
    // key for a moment.
    ASSERT_TRUE(PumpUntil([&] { return RegisterHotKey(1, MOD_ALT, 'X', [&](int id) { fired.push_back(id); }); }, 20000));
    EXPECT_FALSE(RegisterHotKey(1, MOD_ALT, 'Y', [](int) {}));  // id in use
    EXPECT_FALSE(RegisterHotKey(2, MOD_ALT, 'X', [](int) {}));  // key in use
    ASSERT_TRUE(ui::gtk_test::Run({"/usr/bin/xdotool", "key", "alt+x"}));
    EXPECT_TRUE(PumpUntil([&] { return !fired.empty(); }));
    EXPECT_EQ(fired, std::vector<int>{1});
    EXPECT_TRUE(UnregisterHotKey(1));
    EXPECT_FALSE(UnregisterHotKey(1));
    // Free again for another id.
    EXPECT_TRUE(RegisterHotKey(2, MOD_ALT, 'X', [](int) {}));
    EXPECT_TRUE(UnregisterHotKey(2));
  });
}

TEST_F(DesktopTest, TrayWorksWithoutAStatusAreaHost) {
  ui::gtk_test::RunOnUiThread([&] {
    std::vector<int> chosen;
    TrayIcon tray;
    std::vector<TrayMenuItem> menu = {{1127, "显示主面板", false}, {0, "", true}, {1126, "退出", false}};
    ASSERT_TRUE(tray.Show("vantorix-test", "application-x-executable", "Vantorix", menu,
                          [&](int command) { chosen.push_back(command); }));
    EXPECT_TRUE(tray.IsShown());
    EXPECT_FALSE(tray.Show("vantorix-test", "x", "x", menu, nullptr));
    EXPECT_TRUE(tray.ChooseForTesting(1126));
    EXPECT_FALSE(tray.ChooseForTesting(5));
    EXPECT_EQ(chosen, std::vector<int>{1126});
    tray.Hide();
    EXPECT_FALSE(tray.IsShown());
    EXPECT_FALSE(tray.ChooseForTesting(1127));
    ASSERT_TRUE(tray.Show("vantorix-test", "application-x-executable", "Vantorix", menu, nullptr));
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  });
}

// An XEmbed tray owning the screen's system-tray selection (on a
// connection of its own) takes the icon: the icon window asks it to dock.
// Without it (and without a status-notifier host on a session bus) nothing
// takes the icon and the tray says so.
TEST_F(DesktopTest, TheIconGoesToAnXEmbedTrayOnlyWhereOneOwnsTheSelection) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const Window root = DefaultRootWindow(x);
  const Window owner = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom selection = XInternAtom(x, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x))).c_str(), False);
  const Atom opcode = XInternAtom(x, "_NET_SYSTEM_TRAY_OPCODE", False);
  const std::vector<TrayMenuItem> menu = {{1127, "显示主面板", false}, {1126, "退出", false}};
  for (const bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "with a tray" : "without a tray");
    XSetSelectionOwner(x, selection, tray ? owner : None, CurrentTime);
    XSync(x, False);
    Window docked = 0;
    ui::gtk_test::RunOnUiThread([&] {
      EXPECT_EQ(TrayIcon::StatusAreaPresent(), tray);
      TrayIcon icon;
      ASSERT_TRUE(icon.Show("vantorix-test", "application-x-executable", "Vantorix", menu, nullptr));
      EXPECT_EQ(icon.HasStatusArea(), tray);
      // The icon window asks as soon as it is made (opcode 0: dock).
      PumpUntil(
          [&] {
            while (XPending(x) > 0) {
              XEvent e;
              XNextEvent(x, &e);
              if (e.type == ClientMessage && e.xclient.message_type == opcode && e.xclient.data.l[1] == 0)
                docked = static_cast<Window>(e.xclient.data.l[2]);
            }
            return docked != 0;
          },
          tray ? 5000 : 500);
      icon.Hide();
    });
    EXPECT_EQ(docked != 0, tray);
  }
  XDestroyWindow(x, owner);
  XCloseDisplay(x);
}

// The XEmbed tray ends (its selection window goes): the icon says its
// status area has gone; the next tray that owns the selection takes it
// again. A tray replaced at once (a panel restarting) is no loss.
TEST_F(DesktopTest, TheIconFollowsTheXEmbedTrayAwayAndBack) {
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const Window root = DefaultRootWindow(x);
  const Atom selection = XInternAtom(x, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x))).c_str(), False);
  const Atom opcode = XInternAtom(x, "_NET_SYSTEM_TRAY_OPCODE", False);
  auto startTray = [&] {
    const Window owner = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x, selection, owner, CurrentTime);
    XSync(x, False);
    return owner;
  };
  Window tray = startTray();
  const std::vector<TrayMenuItem> menu = {{1127, "显示主面板", false}, {1126, "退出", false}};
  ui::gtk_test::RunOnUiThread([&] {
    int docks = 0;
    auto countDocks = [&] {
      while (XPending(x) > 0) {
        XEvent e;
        XNextEvent(x, &e);
        if (e.type == ClientMessage && e.xclient.message_type == opcode && e.xclient.data.l[1] == 0) ++docks;
      }
    };
    std::vector<bool> changes;
    TrayIcon icon;
    icon.SetOnStatusAreaChange([&](bool present) { changes.push_back(present); });
    ASSERT_TRUE(icon.Show("vantorix-test", "application-x-executable", "Vantorix", menu, nullptr));
    ASSERT_TRUE(PumpUntil([&] { countDocks(); return docks == 1; }));

    XDestroyWindow(x, tray);
    XSync(x, False);
    EXPECT_TRUE(PumpUntil([&] { return changes == std::vector<bool>{false}; }));
    EXPECT_FALSE(icon.HasStatusArea());

    tray = startTray();
    EXPECT_TRUE(PumpUntil([&] { countDocks(); return changes == std::vector<bool>{false, true} && docks == 2; }))
        << docks << " dock requests";
    EXPECT_TRUE(icon.HasStatusArea());

    // Gone and back within a moment: nothing to report.
    XDestroyWindow(x, tray);
    tray = startTray();
    PumpUntil([] { return false; }, 1500);
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
    EXPECT_TRUE(icon.HasStatusArea());
    // Hidden, the icon watches no more.
    icon.Hide();
    XDestroyWindow(x, tray);
    XSync(x, False);
    PumpUntil([] { return false; }, 1000);
    EXPECT_EQ(changes.size(), 2u);
  });
  XCloseDisplay(x);
}

// A session bus of the test's own with a status-notifier watcher on it
// that says whether a host is registered and notes the icons registered
// with it; served on a thread of its own.
class StatusNotifierWatcher {
 public:
  ~StatusNotifierWatcher() { Stop(); }
  bool Start(bool host) {
    host_ = host;
    dir_ = std::filesystem::temp_directory_path() / ("vx-bus-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::string socket = dir_ + "/bus";
    address_ = "unix:path=" + socket;
    // Streams and a process group of its own: the services it starts
    // (accessibility) would otherwise hold ctest's pipe past the test.
    if (!daemon_.Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}))
      return false;
    // A loaded machine may take a while to bring it up.
    const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    while (!std::filesystem::exists(socket) && g_get_monotonic_time() < deadline) g_usleep(10000);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<bool> ready;
    thread_ = std::thread([this, &ready] {
      g_main_context_push_thread_default(context_);
      ready.set_value(Serve());
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    return ready.get_future().get();
  }
  const std::string& address() const { return address_; }
  int items() const { return items_; }
  // The watcher (and the host it stands for) leaves the bus, as a panel
  // that quits; Return comes back as a restarted one.
  void Leave() {
    InWatcherThread([this] {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      connection_ = nullptr;
      return true;
    });
  }
  bool Return() { return InWatcherThread([this] { return Serve(); }); }
  void Stop() {
    if (loop_) {
      g_main_loop_quit(loop_);
      if (thread_.joinable()) thread_.join();
      if (connection_) g_object_unref(connection_);
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
      loop_ = nullptr;
      connection_ = nullptr;
    }
    daemon_.Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  bool InWatcherThread(std::function<bool()> work) {
    struct Call {
      std::function<bool()> work;
      std::promise<bool> done;
    } call{std::move(work), {}};
    auto result = call.done.get_future();
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->done.set_value(c->work());
          return G_SOURCE_REMOVE;
        },
        &call);
    return result.get();
  }
  bool Serve() {
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return false;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(vxtest::kStatusNotifierWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) ++static_cast<StatusNotifierWatcher*>(data)->items_;
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer data) -> GVariant* {
          auto* self = static_cast<StatusNotifierWatcher*>(data);
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(self->host_);
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    const guint id = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                       &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (id == 0) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  bool host_ = false;
  std::string dir_;
  std::string address_;
  vxtest::ChildProcess daemon_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::atomic<int> items_{0};
};

// While above 0, the session bus reaches the callers of g_bus_get outside
// GLib (ayatana-appindicator) this many milliseconds late: as on a busy
// machine, where the library's bus can come after its watch of the
// watcher's name has reported the name.
std::atomic<int> g_late_bus_ms{0};

}  // namespace
}  // namespace win

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  using Get = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const Get real = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "g_bus_get"));
  const int late = win::g_late_bus_ms;
  if (late <= 0) return real(type, cancellable, callback, data);
  struct Late {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;
    int ms;
  };
  real(
      type, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        auto* l = static_cast<Late*>(p);
        l->source = source;
        l->result = G_ASYNC_RESULT(g_object_ref(result));
        g_timeout_add(
            l->ms,
            [](gpointer p) -> gboolean {
              auto* l = static_cast<Late*>(p);
              l->callback(l->source, l->result, l->data);
              g_object_unref(l->result);
              delete l;
              return G_SOURCE_REMOVE;
            },
            l);
      },
      new Late{callback, data, nullptr, nullptr, late});
}

namespace win {
namespace {

// The bus goes with the watcher; the process is not to end with it. Gone
// once its last user let go (the icon's watch of the bus answers its
// pending calls first; the icon, whose status-notifier item lives as long
// as it does, has ended), so that the next bus is a new one.
void CloseSessionBus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_add_weak_pointer(G_OBJECT(bus), reinterpret_cast<gpointer*>(&bus));
  g_object_unref(bus);
  EXPECT_TRUE(PumpUntil([&] { return bus == nullptr; }));
  if (bus) g_object_remove_weak_pointer(G_OBJECT(bus), reinterpret_cast<gpointer*>(&bus));
}

// On a session bus, the icon goes to the status-notifier host only when
// the watcher says one is registered (a watcher alone, or no watcher at
// all, is a desktop without a tray). Last in this file (with the next): the
// process keeps a session bus once it has one.
TEST_F(DesktopTest, TheIconGoesToAStatusNotifierHostOnlyWhereOneIsRegistered) {
  const std::vector<TrayMenuItem> menu = {{1127, "显示主面板", false}, {1126, "退出", false}};
  for (const bool host : {false, true}) {
    SCOPED_TRACE(host ? "a host is registered" : "no host");
    StatusNotifierWatcher watcher;
    ASSERT_TRUE(watcher.Start(host));
    setenv("DBUS_SESSION_BUS_ADDRESS", watcher.address().c_str(), 1);
    ui::gtk_test::RunOnUiThread([&] {
      EXPECT_EQ(TrayIcon::StatusAreaPresent(), host);
      {
        TrayIcon icon;
        ASSERT_TRUE(icon.Show("vantorix-test", "application-x-executable", "Vantorix", menu, nullptr));
        EXPECT_EQ(icon.HasStatusArea(), host);
        EXPECT_EQ(PumpUntil([&] { return watcher.items() > 0; }, host ? 5000 : 500), host);
        icon.Hide();
      }
      CloseSessionBus();
    });
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

// The status-notifier watcher leaves the bus (the panel quits): the icon
// says its status area has gone; a watcher with a host that comes later
// takes the icon again. One that is back within a moment (a panel
// restarting) is no loss, and the icon registers with it again.
TEST_F(DesktopTest, TheIconFollowsTheStatusNotifierHostAwayAndBack) {
  const std::vector<TrayMenuItem> menu = {{1127, "显示主面板", false}, {1126, "退出", false}};
  StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.Start(true));
  setenv("DBUS_SESSION_BUS_ADDRESS", watcher.address().c_str(), 1);
  ui::gtk_test::RunOnUiThread([&] {
    std::vector<bool> changes;
    auto icon_holder = std::make_unique<TrayIcon>();
    TrayIcon& icon = *icon_holder;
    icon.SetOnStatusAreaChange([&](bool present) { changes.push_back(present); });
    ASSERT_TRUE(icon.Show("vantorix-test", "application-x-executable", "Vantorix", menu, nullptr));
    ASSERT_TRUE(icon.HasStatusArea());
    ASSERT_TRUE(PumpUntil([&] { return watcher.items() == 1; }));

    watcher.Leave();
    EXPECT_TRUE(PumpUntil([&] { return changes == std::vector<bool>{false}; }));
    EXPECT_FALSE(icon.HasStatusArea());

    ASSERT_TRUE(watcher.Return());
    EXPECT_TRUE(PumpUntil([&] { return changes == std::vector<bool>{false, true} && watcher.items() == 2; }))
        << watcher.items() << " registrations";
    EXPECT_TRUE(icon.HasStatusArea());

    watcher.Leave();
    ASSERT_TRUE(watcher.Return());
    EXPECT_TRUE(PumpUntil([&] { return watcher.items() == 3; })) << watcher.items() << " registrations";
    PumpUntil([] { return false; }, 1500);
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
    EXPECT_TRUE(icon.HasStatusArea());
    icon.Hide();
    icon_holder.reset();
    CloseSessionBus();
  });
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// ayatana-appindicator gets its session bus after its watch of the
// watcher's name has found the name: it never reaches the watcher by
// itself (it has no bus to make its way with). The icon reaches it all the
// same, once. Last in this file: the library's stuck item holds the
// session bus to the end of the process.
TEST_F(DesktopTest, TheIconReachesTheHostWhenTheIndicatorGetsItsBusLate) {
  const std::vector<TrayMenuItem> menu = {{1127, "显示主面板", false}, {1126, "退出", false}};
  StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.Start(true));
  setenv("DBUS_SESSION_BUS_ADDRESS", watcher.address().c_str(), 1);
  ui::gtk_test::RunOnUiThread([&] {
    g_late_bus_ms = 500;
    {
      TrayIcon icon;
      ASSERT_TRUE(icon.Show("vantorix-late-bus", "application-x-executable", "Vantorix", menu, nullptr));
      EXPECT_TRUE(icon.HasStatusArea());
      EXPECT_TRUE(PumpUntil([&] { return watcher.items() == 1; }, 30000)) << watcher.items() << " registrations";
      icon.Hide();
    }
    g_late_bus_ms = 0;
    // The bus stays (see above); the watcher's end must not end the process.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
      g_object_unref(bus);
    }
  });
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace win
