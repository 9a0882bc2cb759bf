// The GTK host under a window manager (openbox on a display of its own):
// what a desktop adds to size requests. A window that turns (new size
// limits and a new size) and turns back while the desktop still answers the
// first turn ends in the shape it was last given.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/hosts/gtk/tests/wm_display.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/window.h"

namespace ui {
namespace {

using gtk_test::PumpUntil;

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

TEST(GtkHostUnderAWindowManager, AWindowTurnedBackWhileTheDesktopAnswersEndsInItsLastShape) {
  ASSERT_TRUE(gtk_test::WmDisplay().HasWindowManager());
  ASSERT_TRUE(gtk_test::HostAvailable());
  const std::string root = gtk_test::StartOneSkin(
      "turning.xml", R"(<Window size="360,640" caption="0,0,0,30"><VBox bkcolor="#FF2040C0"/></Window>)");
  ASSERT_FALSE(root.empty());
  gtk_test::RunOnUiThread([&] {
    TurningForm form;
    ASSERT_NE(form.Create(nullptr, L"TurningForm", WS_POPUP | WS_THICKFRAME, 0, false), nullptr);
    form.Turn(false);
    form.MoveWindow(200, 100);
    form.ShowWindow(true, true);
    GtkWindow* gw = GTK_WINDOW(GtkHost::Get()->GetToplevel(&form));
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
  GlobalManager::Shutdown();
  gtk_test::Run({"/bin/rm", "-rf", root});
}

}  // namespace
}  // namespace ui
