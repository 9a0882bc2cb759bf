// The GTK host under a window manager (openbox on a display of its own):
// what a desktop adds to size requests. A window that turns (new size
// limits and a new size) and turns back while the desktop still answers the
// first turn ends in the shape it was last given. A window moved from
// outside (the user's drag, a tiling tool) while its UI thread is busy,
// just shown or just grown, stays where it was put; one put back in an
// older size the host asked for returns to the shape it was last given.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/hosts/gtk/tests/wm_display.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/window.h"

// Last: X11's macros would clash with the names above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace ui {
namespace {

using gtk_test::PumpUntil;
using gtk_test::Text;

// The two shapes: the landscape one is wider than the portrait limits
// allow, so a desktop that gets the portrait limits before the portrait
// size fits the landscape window into them first (604 x 400), a size
// nobody asked for.
constexpr UiSize kPortrait{360, 640};
constexpr UiSize kLandscape{610, 400};

class TurningForm : public WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"turning.xml"; }
  std::wstring GetWindowClassName() const override { return L"TurningForm"; }
  void OnFinalMessage(HWND) override {}  // the test owns the object

  // Limits and size for one shape, as a window does when its picture turns.
  void Turn(bool landscape) {
    if (landscape) {
      SetMinInfo(326, 240);
      SetMaxInfo(1819, 1080);
      Resize(kLandscape.cx, kLandscape.cy);
    } else {
      SetMinInfo(202, 364);
      SetMaxInfo(604, 1080);
      Resize(kPortrait.cx, kPortrait.cy);
    }
  }
};

UiSize GtkSize(GtkWindow* gw) {
  int w = 0, h = 0;
  gtk_window_get_size(gw, &w, &h);
  return UiSize{w, h};
}

struct TurnBack {
  TurningForm* form = nullptr;
  bool armed = false;
};

// The desktop's answer to the landscape size: the window turns back as
// soon as GTK has taken the answer up, before it lays the window out (a
// task posted by another thread's notice runs then).
gboolean TurnBackOnLandscape(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
  auto* turn = static_cast<TurnBack*>(data);
  if (turn->armed && !ev->send_event && ev->width == kLandscape.cx && ev->height == kLandscape.cy) {
    turn->armed = false;
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer p) -> gboolean {
          static_cast<TurnBack*>(p)->form->Turn(false);
          return G_SOURCE_REMOVE;
        },
        turn, nullptr);
  }
  return FALSE;
}

// The skin of these tests' window, started as the kit's resources: the
// resource root, empty when that failed.
std::string StartTurningSkin() {
  return gtk_test::StartOneSkin("turning.xml",
                                R"(<Window size="360,640" caption="0,0,0,30"><VBox bkcolor="#FF2040C0"/></Window>)");
}

// Makes the form and shows it in portrait at (200, 100): its top-level
// GtkWindow, null when it could not be made.
GtkWindow* ShowInPortrait(TurningForm& form) {
  if (!form.Create(nullptr, L"TurningForm", WS_POPUP | WS_THICKFRAME, 0, false)) return nullptr;
  form.Turn(false);
  form.MoveWindow(200, 100);
  form.ShowWindow(true, true);
  return GTK_WINDOW(GtkHost::Get()->GetToplevel(&form));
}

class GtkHostUnderAWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_test::WmDisplay().HasWindowManager());
    ASSERT_TRUE(gtk_test::HostAvailable());
    root_ = StartTurningSkin();
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    GlobalManager::Shutdown();
    if (!root_.empty()) gtk_test::Run({"/bin/rm", "-rf", root_});
  }

 private:
  std::string root_;
};

TEST_F(GtkHostUnderAWindowManager, AWindowTurnedBackWhileTheDesktopAnswersEndsInItsLastShape) {
  gtk_test::RunOnUiThread([&] {
    TurningForm form;
    GtkWindow* gw = ShowInPortrait(form);
    ASSERT_NE(gw, nullptr);
    // Shown, in portrait: the size of a window not yet mapped is only what
    // GTK was asked for.
    ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(gw)) && GtkSize(gw) == kPortrait; }, 10000));
    TurnBack turn{&form, false};
    const gulong handler =
        g_signal_connect(GTK_WIDGET(gw), "configure-event", G_CALLBACK(TurnBackOnLandscape), &turn);
    // A few rounds: each turn back lands at another point of the
    // desktop's answers.
    for (int round = 0; round < 8; ++round) {
      turn.armed = true;
      form.Turn(true);
      ASSERT_TRUE(PumpUntil([&] { return !turn.armed; }, 10000)) << "round " << round << ": never landscape";
      EXPECT_TRUE(PumpUntil(
          [&] {
            const UiRect held = form.GetWindowRect();
            return GtkSize(gw) == kPortrait && held.GetWidth() == kPortrait.cx && held.GetHeight() == kPortrait.cy;
          },
          10000))
          << "round " << round << ": the desktop has " << GtkSize(gw).cx << "x" << GtkSize(gw).cy
          << ", the window " << form.GetWindowRect().GetWidth() << "x" << form.GetWindowRect().GetHeight();
      if (::testing::Test::HasFailure()) break;
    }
    g_signal_handler_disconnect(GTK_WIDGET(gw), handler);
    form.DestroyWindow();
  });
}

// Where the desktop has a client window and its size, seen from a
// connection of its own (as another program sees it).
struct Outside {
  Display* d = XOpenDisplay(nullptr);
  ~Outside() {
    if (d) XCloseDisplay(d);
  }
  UiRect Rect(::Window w) {
    XWindowAttributes a;
    int x = 0, y = 0;
    ::Window child = 0;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable ||
        !XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child))
      return UiRect();
    return UiRect(x, y, x + a.width, y + a.height);
  }
  // Waits (without running the UI thread's loop) until the desktop shows
  // the window at rc; false after 10 s.
  bool WaitFor(::Window w, const UiRect& rc) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(Rect(w) == rc)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Runs the UI thread until the desktop and the window both have rc, then
  // on until the host's look at the desktop's answer is over; false when
  // they do not within 10 s.
  bool Settled(::Window w, const ui::Window& form, const UiRect& rc) {
    if (!PumpUntil([&] { return Rect(w) == rc && form.GetWindowRect() == rc; }, 10000)) return false;
    PumpUntil([] { return false; }, 700);
    return true;
  }
};

// The UI thread is busy while the desktop carries out what the window asked
// for (its first place, or a larger size) and then a move from outside
// (with a size below the window's smallest, which the desktop raises to
// it): when the UI thread looks again, the window stays where it was put
// and takes that place and size.
TEST_F(GtkHostUnderAWindowManager, AWindowMovedFromOutsideWhileItsUiThreadIsBusyStaysWhereItWasPut) {
  Outside outside;
  ASSERT_NE(outside.d, nullptr);
  enum Step { kShown, kGrown, kMovedThenGrown };
  struct Case {
    const char* name;
    Step step;           // shown and moved; settled, grown and moved; or moved before it grows
    int width, height;   // asked from outside; 0: a move alone
    UiRect expected;     // where the window ends
  };
  const Case cases[] = {
      {"just shown, moved", kShown, 0, 0, UiRect(500, 300, 500 + 360, 300 + 640)},
      {"just shown, moved below its smallest", kShown, 150, 300, UiRect(500, 300, 500 + 202, 300 + 364)},
      {"just grown, moved", kGrown, 0, 0, UiRect(500, 300, 500 + 400, 300 + 700)},
      {"moved, then grown before it saw the move", kMovedThenGrown, 0, 0, UiRect(500, 300, 500 + 400, 300 + 700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gtk_test::RunOnUiThread([&] {
      TurningForm form;
      GtkWindow* gw = ShowInPortrait(form);
      ASSERT_NE(gw, nullptr);
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gw));
      const ::Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(gw)));
      UiRect asked(200, 100, 200 + kPortrait.cx, 100 + kPortrait.cy);
      auto moveFromOutside = [&](const UiRect& to) {
        if (c.width > 0)
          XMoveResizeWindow(outside.d, xid, to.left, to.top, c.width, c.height);
        else
          XMoveWindow(outside.d, xid, to.left, to.top);
        XSync(outside.d, False);
      };
      // Grows the window; the request goes out now, not at the next frame.
      auto grow = [&] {
        form.Resize(400, 700);
        gtk_container_check_resize(GTK_CONTAINER(gw));
      };
      if (c.step != kShown) {
        ASSERT_TRUE(outside.Settled(xid, form, asked)) << Text(outside.Rect(xid));
      }
      // From here on the UI thread is busy, but for what it asks: the
      // desktop does what was asked, then what the outside asks (or the
      // other way round).
      if (c.step == kGrown) {
        grow();
        asked = UiRect(200, 100, 200 + 400, 100 + 700);
      }
      gdk_display_flush(display);
      if (c.step == kMovedThenGrown) {
        moveFromOutside(c.expected);
        ASSERT_TRUE(outside.WaitFor(xid, UiRect(c.expected.left, c.expected.top, c.expected.left + kPortrait.cx,
                                                c.expected.top + kPortrait.cy)))
            << Text(outside.Rect(xid));
        grow();
        gdk_display_flush(display);
      } else {
        ASSERT_TRUE(outside.WaitFor(xid, asked)) << Text(outside.Rect(xid));
        moveFromOutside(c.expected);
      }
      ASSERT_TRUE(outside.WaitFor(xid, c.expected)) << Text(outside.Rect(xid));
      // The UI thread looks again: the window holds the new place, and
      // keeps it once the host has looked at the desktop's answers.
      EXPECT_TRUE(PumpUntil([&] { return form.GetWindowRect() == c.expected; }, 5000))
          << "the window holds " << Text(form.GetWindowRect());
      EXPECT_FALSE(PumpUntil([&] { return !(outside.Rect(xid) == c.expected); }, 1500))
          << "put back at " << Text(outside.Rect(xid));
      EXPECT_EQ(Text(form.GetWindowRect()), Text(c.expected));
      form.DestroyWindow();
    });
  }
}

// The window turns back to portrait while its UI thread is busy; the
// desktop gives the portrait shape, and then the window is put back in the
// older landscape size fitted into the portrait limits (604 x 400), as
// GTK's own older request sent again after the answer does. That is no
// one's choice: when the UI thread looks again, the window returns to its
// portrait shape.
TEST_F(GtkHostUnderAWindowManager, AnOlderSizeGivenAgainAfterTheAnswerIsUndone) {
  Outside outside;
  ASSERT_NE(outside.d, nullptr);
  gtk_test::RunOnUiThread([&] {
    TurningForm form;
    GtkWindow* gw = ShowInPortrait(form);
    ASSERT_NE(gw, nullptr);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gw));
    const ::Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(gw)));
    const UiRect portrait(200, 100, 200 + kPortrait.cx, 100 + kPortrait.cy);
    const UiRect landscape(200, 100, 200 + kLandscape.cx, 100 + kLandscape.cy);
    ASSERT_TRUE(outside.Settled(xid, form, portrait)) << Text(outside.Rect(xid));
    form.Turn(true);
    ASSERT_TRUE(outside.Settled(xid, form, landscape)) << Text(outside.Rect(xid));
    // From here until the pump below the UI thread is busy.
    form.Turn(false);
    gtk_container_check_resize(GTK_CONTAINER(gw));
    gdk_display_flush(display);
    ASSERT_TRUE(outside.WaitFor(xid, portrait)) << Text(outside.Rect(xid));
    const UiRect older(200, 100, 200 + 604, 100 + 400);
    XResizeWindow(outside.d, xid, older.GetWidth(), older.GetHeight());
    XSync(outside.d, False);
    ASSERT_TRUE(outside.WaitFor(xid, older)) << Text(outside.Rect(xid));
    EXPECT_TRUE(PumpUntil([&] { return outside.Rect(xid) == portrait; }, 5000))
        << "the desktop has " << Text(outside.Rect(xid));
    EXPECT_FALSE(PumpUntil([&] { return !(outside.Rect(xid) == portrait); }, 1500))
        << "then " << Text(outside.Rect(xid));
    EXPECT_EQ(Text(form.GetWindowRect()), Text(portrait));
    form.DestroyWindow();
  });
}

}  // namespace
}  // namespace ui
