// The skin's caption under a window manager (openbox on a display of its
// own): a click whose release comes with its press (a tap on a touch pad)
// leaves the window where it is, a press held and dragged moves it, and a
// double click at any pace up to the desktop's double-click time maximises
// the window, the next one restores it to the rectangle it had.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/hosts/gtk/tests/wm_display.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/window.h"

namespace ui {
namespace {

using gtk_test::PumpUntil;
using gtk_test::Text;

constexpr int kLeft = 300;
constexpr int kTop = 200;
constexpr int kWidth = 400;
constexpr int kHeight = 300;
// A point of the 30-pixel caption, away from the window's edges.
constexpr int kCaptionX = 200;
constexpr int kCaptionY = 15;

// A window with a skin caption that maximises and restores on a double
// click there, as the program's windows do.
class CaptionForm : public WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"caption.xml"; }
  std::wstring GetWindowClassName() const override { return L"CaptionForm"; }
  void OnFinalMessage(HWND) override {}  // the test owns the object
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_NCLBUTTONDBLCLK) {
      if (IsMaximized()) restore();
      else maximise();
      return 0;
    }
    return WindowImplBase::HandleMessage(msg, wParam, lParam);
  }
  // As the phone windows do: no size limit while maximised, and the normal
  // limit set again before the window is restored (while it still covers
  // the screen, so the desktop fits it into the limit first).
  void maximise() {
    SetMaxInfo(0, 0);
    Maximize();
  }
  void restore() {
    SetMaxInfo(kMaxWidth, kMaxHeight);
    Restore();
  }
  static constexpr int kMaxWidth = 700, kMaxHeight = 1000;
};

UiRect DesktopRect(GtkWindow* gw) {
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(gw, &x, &y);
  gtk_window_get_size(gw, &w, &h);
  return UiRect(x, y, x + w, y + h);
}

class CaptionUnderAWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_test::WmDisplay().HasWindowManager());
    ASSERT_TRUE(gtk_test::HostAvailable());
    root_ = gtk_test::StartOneSkin(
        "caption.xml", R"(<Window size="400,300" caption="0,0,0,30"><VBox bkcolor="#FF2040C0"/></Window>)");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    GlobalManager::Shutdown();
    if (!root_.empty()) gtk_test::Run({"/bin/rm", "-rf", root_});
  }

  // Runs body with the form shown at its place and settled there.
  void WithForm(const std::function<void(CaptionForm&, GtkWindow*)>& body) {
    gtk_test::RunOnUiThread([&] {
      CaptionForm form;
      ASSERT_NE(form.Create(nullptr, L"CaptionForm", WS_POPUP | WS_THICKFRAME, 0, false), nullptr);
      form.SetMaxInfo(CaptionForm::kMaxWidth, CaptionForm::kMaxHeight);
      form.SetPos(UiRect(kLeft, kTop, kLeft + kWidth, kTop + kHeight), false, SWP_NOZORDER);
      form.ShowWindow(true, true);
      GtkWindow* gw = GTK_WINDOW(GtkHost::Get()->GetToplevel(&form));
      ASSERT_NE(gw, nullptr);
      ASSERT_TRUE(PumpUntil(
          [&] { return gtk_widget_get_mapped(GTK_WIDGET(gw)) && DesktopRect(gw) == form.GetWindowRect(true); }, 10000))
          << "the desktop has " << Text(DesktopRect(gw));
      body(form, gw);
      form.DestroyWindow();
    });
  }

  std::string root_;
};

// A click on the caption on a busy desktop: the program has the press
// while the button is down, the desktop takes up what the program asked
// for only after the release. Then the pointer moves with no button held:
// the window must stay where it is, and the desktop must not hold the
// pointer. A real drag still moves the window, by as far as the pointer
// went.
TEST_F(CaptionUnderAWindowManager, AClickReleasedBeforeTheDesktopLooksLeavesTheWindowAndADragMovesIt) {
  const pid_t desktop = gtk_test::WmDisplay().window_manager();
  ASSERT_GT(desktop, 0);
  WithForm([&](CaptionForm& form, GtkWindow* gw) {
    const UiRect home = form.GetWindowRect(true);
    for (int round = 0; round < 10; ++round) {
      const std::string x = std::to_string(home.left + kCaptionX), y = std::to_string(home.top + kCaptionY);
      if (round % 2) {
        // A click of no length: press and release reach the server at once,
        // before the program has read the press.
        ASSERT_TRUE(gtk_test::Run({"/usr/bin/xdotool", "mousemove", "--sync", x, y, "mousedown", "1", "mouseup", "1"}));
      } else {
        ASSERT_TRUE(gtk_test::RunPumping({"/usr/bin/xdotool", "mousemove", "--sync", x, y, "mousedown", "1"}));
        // The program reads the press (no sign of it to wait for: it is to
        // have none), then the desktop is held up while the button goes up.
        PumpUntil([] { return false; }, 300);
        ASSERT_EQ(kill(desktop, SIGSTOP), 0);
        const bool up = gtk_test::Run({"/usr/bin/xdotool", "mouseup", "1"});
        kill(desktop, SIGCONT);
        ASSERT_TRUE(up);
      }
      ASSERT_TRUE(gtk_test::RunPumping({"/usr/bin/xdotool", "mousemove_relative", "--sync", "120", "90"}));
      ASSERT_TRUE(gtk_test::RunPumping({"/usr/bin/xdotool", "mousemove_relative", "--sync", "40", "30"}));
      EXPECT_FALSE(PumpUntil([&] { return !(DesktopRect(gw) == home); }, 1000))
          << "round " << round << ": the window went to " << Text(DesktopRect(gw));
      EXPECT_TRUE(form.GetWindowRect(true) == home) << "round " << round;
      // The desktop holds no grab: the pointer can be grabbed by others.
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      GdkGrabStatus grab = gdk_seat_grab(seat, gtk_widget_get_window(GTK_WIDGET(gw)),
                                         GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(grab, GDK_GRAB_SUCCESS) << "round " << round;
      if (grab == GDK_GRAB_SUCCESS) gdk_seat_ungrab(seat);
      if (::testing::Test::HasFailure()) {
        gtk_test::Run({"/usr/bin/xdotool", "click", "1"});  // lets a stuck desktop go
        PumpUntil([] { return false; }, 500);
        return;
      }
      // Back to where the next round starts, off the caption.
      ASSERT_TRUE(gtk_test::RunPumping({"/usr/bin/xdotool", "mousemove", "--sync", "5", "5"}));
    }
    // A drag with the button held, in steps.
    ASSERT_TRUE(gtk_test::RunPumping({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(home.left + kCaptionX),
                                      std::to_string(home.top + kCaptionY), "mousedown", "1"}));
    for (int step = 0; step < 5; ++step)
      ASSERT_TRUE(gtk_test::RunPumping({"/usr/bin/xdotool", "mousemove_relative", "--sync", "20", "10"}));
    ASSERT_TRUE(gtk_test::RunPumping({"/usr/bin/xdotool", "mouseup", "1"}));
    const UiRect moved(home.left + 100, home.top + 50, home.right + 100, home.bottom + 50);
    EXPECT_TRUE(PumpUntil([&] { return DesktopRect(gw) == moved && form.GetWindowRect(true) == moved; }, 30000))
        << "the desktop has " << Text(DesktopRect(gw)) << ", the window " << Text(form.GetWindowRect(true));
  });
}

// Double clicks as a person makes them (each press held a while, a pause
// between the clicks, the pointer drifting a pixel or two meanwhile, the
// whole within the desktop's double-click time)
// and with presses of no length, down to all four events at once: each
// maximises the window to the work area, the next restores it to its
// rectangle.
TEST_F(CaptionUnderAWindowManager, ADoubleClickMaximisesAndTheNextRestoresAtAnyPace) {
  WithForm([&](CaptionForm& form, GtkWindow* gw) {
    const UiRect home = form.GetWindowRect(true);
    const UiRect work = GtkHost::Get()->GetWorkArea(home);
    // How long each press is held and how long from the first release to
    // the second press, in milliseconds; a press held 0 is a click of no
    // length, and a pause of 0 then sends all four events at once.
    struct Pace {
      int hold, gap;
    };
    const Pace kPaces[] = {{80, 150}, {0, 5},     {120, 200}, {0, 120}, {50, 100}, {0, 0},    {80, 250}, {0, 250},
                           {100, 200}, {0, 300},  {60, 280},  {0, 5},   {120, 120}, {0, 180}, {90, 220}, {0, 0},
                           {80, 180}, {0, 100},   {50, 250},  {0, 5},   {110, 160}, {0, 220}, {0, 150}};
    gint doubleClickMs = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &doubleClickMs, nullptr);
    vxtest::PressWatch presses;
    ASSERT_TRUE(presses.ok());
    auto pumping = [](const std::vector<std::string>& argv) { return gtk_test::RunPumping(argv); };
    int round = 0;
    for (const Pace& pace : kPaces) {
      for (bool maximise : {true, false}) {
        const UiRect at = maximise ? home : work;
        const int x = at.left + kCaptionX, y = at.top + kCaptionY;
        // A held press drifts a pixel or two, as a hand does. A double
        // click the loaded server stamped further apart than the
        // double-click time was none, and is made again.
        std::string stamps;
        if (pace.hold > 0)
          ASSERT_TRUE(vxtest::MakeDoubleClick(presses, pumping,
                                              vxtest::PersonDoubleClickArgs(x, y, pace.hold, pace.gap, 2),
                                              doubleClickMs, 5, &stamps))
              << "presses stamped " << stamps << " apart";
        else
          ASSERT_TRUE(vxtest::MakeDoubleClick(presses, gtk_test::Run,
                                              vxtest::DoubleClickArgs(x, y, std::to_string(pace.gap)),
                                              doubleClickMs, 5, &stamps))
              << "presses stamped " << stamps << " apart";
        if (stamps.find(',') != std::string::npos)
          std::printf("a double click made again: presses stamped %s apart\n", stamps.c_str());
        const UiRect want = maximise ? work : home;
        EXPECT_TRUE(PumpUntil(
            [&] {
              return form.IsMaximized() == maximise && DesktopRect(gw) == want && form.GetWindowRect(true) == want;
            },
            30000))
            << "round " << round << ", presses held " << pace.hold << " ms, " << pace.gap << " ms between, "
            << (maximise ? "maximise" : "restore") << ": the desktop has " << Text(DesktopRect(gw))
            << ", the window " << Text(form.GetWindowRect(true)) << " (presses " << stamps << " apart)";
        if (::testing::Test::HasFailure()) return;
        // The next double click starts afresh only once the desktop's
        // double-click time is over: a click within it would count as the
        // third of this one.
        PumpUntil([] { return false; }, doubleClickMs + 100);
      }
      ++round;
    }
  });
}

// Twelve windows side by side, each maximised and restored 30 times, the
// windows' turns interleaved so the desktop answers several at once, each
// given its size limit back while it still covers the screen: each ends
// where it was, as the desktop and the window itself see it.
TEST_F(CaptionUnderAWindowManager, ThirtyMaximiseRestoreCyclesLeaveTwelveWindowsAtTheirPlaces) {
  gtk_test::RunOnUiThread([&] {
    constexpr int kWindows = 12;
    constexpr int kCycles = 30;
    std::vector<std::unique_ptr<CaptionForm>> forms;
    std::vector<UiRect> homes;
    std::vector<GtkWindow*> tops;
    for (int i = 0; i < kWindows; ++i) {
      auto form = std::make_unique<CaptionForm>();
      ASSERT_NE(form->Create(nullptr, L"CaptionForm", WS_POPUP | WS_THICKFRAME, 0, false), nullptr);
      form->SetMaxInfo(CaptionForm::kMaxWidth, CaptionForm::kMaxHeight);
      // Four columns, three rows of 300 x 260, away from the screen's edges.
      const int left = 20 + (i % 4) * 310;
      const int top = 40 + (i / 4) * 320;
      homes.emplace_back(left, top, left + 300, top + 260);
      form->SetPos(homes.back(), false, SWP_NOZORDER);
      form->ShowWindow(true, false);
      tops.push_back(GTK_WINDOW(GtkHost::Get()->GetToplevel(form.get())));
      ASSERT_NE(tops.back(), nullptr);
      forms.push_back(std::move(form));
    }
    auto allAt = [&](bool maximised, std::string* report) {
      for (int i = 0; i < kWindows; ++i) {
        const UiRect want = maximised ? GtkHost::Get()->GetWorkArea(homes[i]) : homes[i];
        if (!gtk_widget_get_mapped(GTK_WIDGET(tops[i])) || forms[i]->IsMaximized() != maximised ||
            !(DesktopRect(tops[i]) == want) || !(forms[i]->GetWindowRect(true) == want)) {
          if (report)
            *report = "window " + std::to_string(i) + ": the desktop has " + Text(DesktopRect(tops[i])) +
                      ", the window " + Text(forms[i]->GetWindowRect(true)) + ", wanted " + Text(want);
          return false;
        }
      }
      return true;
    };
    ASSERT_TRUE(PumpUntil([&] { return allAt(false, nullptr); }, 20000));
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      for (auto& form : forms) form->maximise();
      std::string report;
      EXPECT_TRUE(PumpUntil([&] { return allAt(true, &report); }, 20000)) << "cycle " << cycle << ", " << report;
      for (auto& form : forms) form->restore();
      EXPECT_TRUE(PumpUntil([&] { return allAt(false, &report); }, 20000)) << "cycle " << cycle << ", " << report;
      if (::testing::Test::HasFailure()) break;
    }
    for (auto& form : forms) form->DestroyWindow();
  });
}

}  // namespace
}  // namespace ui
