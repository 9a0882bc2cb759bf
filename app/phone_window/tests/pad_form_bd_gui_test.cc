// The supplier-"1" phone window on a real X display (Xvfb, GTK host): the
// window as the phone card opens it, its picture view painted over the
// picture, the side tool bar for its height, maximise and restore by the
// title buttons, and a second request for the phone. Skipped without a
// display.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include "app/core/app_db.h"
#include "app/core/storage_manager.h"
#include "app/core/user_manager.h"
#include "app/phone_window/pad_form_bd.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/tests/analytics_log.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "app/phone_window/toolbar_form.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/nim_comp/windows_manager.h"

namespace {

using ui::gtk_test::PumpUntil;
using ui::gtk_test::ScreenPixel;

// A place on the screen away from the other phone-window tests' windows.
constexpr int kLeft = 300;
constexpr int kTop = 200;

class PadFormBDGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(ui::GlobalManager::Startup(pwtest::ResourceRoot(), pwtest::PhoneWindowControls, false));
    AppDb::setIniPathForTesting(pwtest::ShippedAppPos());
    for (const char* key : {"window_size", "window_position", "screen_direction", "window_modify_size"})
      StorageManager::getInstance().deleteValueForKey(key);
  }
  void TearDown() override {
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
    AppDb::setIniPathForTesting(L"");
  }
  // Other tests' windows share the display: bring ours to the top.
  static void Raise(ui::Window* window) {
    if (GtkWidget* top = ui::GtkHost::Get()->GetToplevel(window)) {
      if (GdkWindow* gw = gtk_widget_get_window(top)) gdk_window_raise(gw);
    }
  }
};

TEST_F(PadFormBDGui, OpensWithItsViewToolBarAndTitleButtons) {
  pwtest::AnalyticsLog analytics;  // the window's stream records stay here
  auto pad = makePadInfo();
  pad->equipmentId = 5101;
  pad->padCode = "AC32010235101";
  pad->padName = "窗口测试";
  pad->supplierType = std::string("1");
  ui::gtk_test::RunOnUiThread([&] {
    auto* w = nim_comp::WindowsManager::SingletonShow<PadFormBD>(L"5101", pad, 1);
    ASSERT_TRUE(w);
    w->MoveWindow(kLeft, kTop);
    EXPECT_EQ(w->GetWindowRect(), ui::UiRect(kLeft, kTop, kLeft + 362, kTop + 648));
    EXPECT_EQ(w->GetText(), L"窗口测试");
    GtkWidget* top = ui::GtkHost::Get()->GetToplevel(w);
    ASSERT_TRUE(top);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(top)), "窗口测试");
    EXPECT_STREQ(gtk_window_get_role(GTK_WINDOW(top)), "PadFormBD");
    ASSERT_TRUE(PumpUntil([&] {
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(top), &width, &height);
      return width == 362 && height == 648;
    }));

    // The picture view lies at (0, 40) over the picture and is painted
    // white before any picture arrives; the title row above it is not.
    ASSERT_TRUE(w->padView);
    EXPECT_EQ(w->padView->GetWindowRect(), ui::UiRect(kLeft, kTop + 40, kLeft + 320, kTop + 608));
    EXPECT_TRUE(PumpUntil([&] {
      Raise(w);
      return ScreenPixel(kLeft + 160, kTop + 40 + 284) == 0xFFFFFF && ScreenPixel(kLeft + 1, kTop + 40) == 0xFFFFFF &&
             ScreenPixel(kLeft + 319, kTop + 607) == 0xFFFFFF;
    })) << std::hex << ScreenPixel(kLeft + 160, kTop + 40 + 284);
    EXPECT_NE(ScreenPixel(kLeft + 160, kTop + 39), 0xFFFFFF);
    EXPECT_NE(ScreenPixel(kLeft + 330, kTop + 300), 0xFFFFFF);  // the tool strip

    // Eight slots at this height: seven tools and "更多".
    auto* bar = dynamic_cast<ui::Box*>(w->FindControl(L"box_tool1"));
    ASSERT_TRUE(bar);
    ASSERT_EQ(bar->GetCount(), 8);
    EXPECT_EQ(bar->GetItemAt(7)->GetName(), L"more");
    EXPECT_EQ(w->overflowItems.size(), 3u);

    // "更多" opens the pop-up of the other three on the window's right edge.
    w->OnClick(L"more");
    ASSERT_TRUE(w->toolbarPopup);
    EXPECT_EQ(w->toolbarPopup->GetWindowRect(), ui::UiRect(kLeft + 362, kTop, kLeft + 402, kTop + 150));
    EXPECT_TRUE(PumpUntil([&] {
      Raise(w->toolbarPopup);
      return ScreenPixel(kLeft + 362 + 1, kTop + 149) == 0x23262E;
    })) << std::hex << ScreenPixel(kLeft + 362 + 1, kTop + 149);
    w->OnClick(L"more");
    EXPECT_EQ(w->toolbarPopup, nullptr);

    // Maximise and restore as the title buttons do; the window is back at
    // once so that the shared screen stays free for the other tests.
    ASSERT_TRUE(w->onMaximizeClick());
    EXPECT_TRUE(w->IsMaximized());
    const ui::UiRect work = ui::GetWindowHost()->GetWorkArea(w->GetWindowRect());
    EXPECT_EQ(w->GetWindowRect(), work);
    const int picture = static_cast<int>(static_cast<float>(work.GetHeight() - 80) * 0.5625f);
    EXPECT_EQ(w->padView->GetPosInParent().GetWidth(), picture);
    EXPECT_EQ(w->padView->GetPosInParent().GetHeight(), work.GetHeight() - 80);
    ASSERT_TRUE(w->onRestoreClick());
    EXPECT_FALSE(w->IsMaximized());
    EXPECT_EQ(w->GetWindowRect(), ui::UiRect(kLeft, kTop, kLeft + 362, kTop + 648));
    EXPECT_EQ(w->padView->GetPosInParent(), ui::UiRect(0, 40, 320, 608));

    // A second request activates the same window.
    EXPECT_EQ(nim_comp::WindowsManager::SingletonShow<PadFormBD>(L"5101", pad, 1), w);
    EXPECT_TRUE(w->IsActive());
    EXPECT_EQ(nim_comp::WindowsManager::GetInstance()->GetWindowCount(L"PadFormBD"), 1);
    w->DestroyWindow();
  });
}

}  // namespace
