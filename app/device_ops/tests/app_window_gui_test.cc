// The ghost of a dragged side-bar cell on a real X server of its own (Xvfb,
// GTK host): xdotool presses the left button on a small owner window, which
// opens the ghost; the ghost follows xdotool's moves (its centre read back
// from the X server), and a release outside the owner closes it and gives
// the owner the button-up. The test's pointer grab and moves stay on its own
// server, away from the other tests' windows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "app/core/app_entry.h"
#include "app/core/text_util.h"
#include "app/device_ops/app_window.h"
#include "app/device_ops/tests/gui_test_util.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/ui.h"
#include "testing/program_runner/sign_in_steps.h"

namespace device_ops_test {
namespace {

using ui::gtk_test::PumpUntil;

// An owner at 100,100 .. 400,300 that opens the ghost on a left press, as
// the side-bar editor does once a drag starts, and notes the button-ups.
class DragOwner : public ui::WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"app_window.xml"; }
  std::wstring GetWindowClassName() const override { return L"GhostOwner"; }
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_LBUTTONDOWN && !ghost) {
      AppEntry entry;
      entry.id = "3";
      entry.name = L"旋转";
      entry.icon = L"pad2/pad_rotate.png";
      ghost = AppWindow::Open(GetHWND(), entry);
    }
    if (msg == WM_LBUTTONUP) ups.push_back({wParam, lParam});
    if (msg == WM_MOUSEMOVE) lastMove = lParam;
    return ui::WindowImplBase::HandleMessage(msg, wParam, lParam);
  }
  void OnFinalMessage(HWND) override {}
  AppWindow* ghost = nullptr;
  std::vector<std::pair<WPARAM, LPARAM>> ups;
  LPARAM lastMove = -1;
};

// The centre of a window as the X server has it.
bool XCentre(ui::Window* window, int* x, int* y) {
  GdkWindow* gdk = GdkOf(window);
  if (!gdk) return false;
  int left = 0;
  int top = 0;
  gdk_window_get_origin(gdk, &left, &top);
  *x = left + gdk_window_get_width(gdk) / 2;
  *y = top + gdk_window_get_height(gdk) / 2;
  return true;
}

std::string Num(int v) { return std::to_string(v); }

TEST(AppWindowGuiTest, GhostFollowsXdotoolAndAReleaseOutsideTheOwnerEndsTheDrag) {
  vxtest::OwnDisplay display;
  ASSERT_TRUE(display.Start(1024, 768));
  setenv("DISPLAY", display.name().c_str(), 1);
  ASSERT_TRUE(ui::gtk_test::HostAvailable());
  ASSERT_TRUE(ui::GlobalManager::Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"), nullptr, false));
  DragOwner owner;
  ui::gtk_test::RunOnUiThread([&] {
    ASSERT_NE(owner.Create(nullptr, L"GhostOwner", WS_POPUP, 0, false), nullptr);
    owner.SetPos(ui::UiRect(100, 100, 400, 300), false, 0, nullptr, true);
    owner.ShowWindow(true, true);
    int x = 0;
    int y = 0;
    ASSERT_TRUE(PumpUntil([&] { return XCentre(&owner, &x, &y) && x == 250 && y == 200; }));

    // The press needs the owner mapped under the pointer and taking its
    // events, which its read-back place does not prove (the desktop may
    // still be mapping it): the pointer comes over it until a move there
    // reaches it (client 80,60), and the press follows where it rests.
    bool reached = false;
    for (int attempt = 0; attempt < 40 && !reached; ++attempt) {
      owner.lastMove = -1;
      ASSERT_TRUE(Xdo({"mousemove", "--sync", "181", "161"}));
      ASSERT_TRUE(Xdo({"mousemove", "--sync", "180", "160"}));
      reached = PumpUntil([&] { return owner.lastMove == MAKELPARAM(80, 60); }, 500);
    }
    ASSERT_TRUE(reached) << "no move reached the owner";
    ASSERT_TRUE(Xdo({"mousedown", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return owner.ghost && XCentre(owner.ghost, &x, &y) && x == 180 && y == 160; }))
        << x << "," << y;
    AppWindow* ghost = owner.ghost;
    HWND ghostHwnd = ghost->GetHWND();
    EXPECT_TRUE(ui::HasMouseHooks());

    // Over the owner, then outside every window of the program.
    const int points[][2] = {{300, 250}, {320, 260}, {700, 500}, {650, 90}};
    for (const auto& p : points) {
      ASSERT_TRUE(Xdo({"mousemove", "--sync", Num(p[0]), Num(p[1])}));
      EXPECT_TRUE(PumpUntil([&] { return XCentre(ghost, &x, &y) && x == p[0] && y == p[1]; }))
          << "wanted " << p[0] << "," << p[1] << " have " << x << "," << y;
    }
    EXPECT_TRUE(owner.ups.empty());

    ASSERT_TRUE(Xdo({"mousemove", "--sync", "900", "700", "mouseup", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return !ui::IsWindow(ghostHwnd) && !owner.ups.empty(); }));
    EXPECT_EQ(owner.ups, (std::vector<std::pair<WPARAM, LPARAM>>{{0, 0}}));
    EXPECT_EQ(AppWindow::GetCurrent(), nullptr);
    EXPECT_FALSE(ui::HasMouseHooks());
    // The pointer is the desktop's again.
    GdkDisplay* gdk = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk));
    EXPECT_TRUE(PumpUntil([&] { return !gdk_display_device_is_grabbed(gdk, pointer); }));
    owner.DestroyWindow();
  });
  ui::GlobalManager::Shutdown();
}

}  // namespace
}  // namespace device_ops_test
