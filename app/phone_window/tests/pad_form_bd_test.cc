// The supplier-"1" phone window without a display: opening size and place,
// the picture view, the side tool bar, sizing, zoom, maximise and restore,
// the lead of synchronised control.
#include "app/phone_window/pad_form_bd.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "app/core/app_db.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/tests/analytics_log.h"
#include "app/phone_window/tests/phone_window_test_env.h"
#include "app/phone_window/toolbar_form.h"
#include "app/session/video_box_bd.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/win/messages.h"

namespace {

const char* const kSettings[] = {"window_size",      "window_custom_width", "window_modify_size", "screen_direction",
                                 "window_position",  "set_sidebar",         "open_keymap"};

class PadFormBDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver.Startup(pwtest::ResourceRoot(), pwtest::PhoneWindowControls, scale()));
    AppDb::setIniPathForTesting(pwtest::ShippedAppPos());
    Reset();
  }
  void TearDown() override {
    Reset();
    AppDb::setIniPathForTesting(L"");
  }
  virtual int scale() const { return 100; }

  static void Reset() {
    for (const char* key : kSettings) StorageManager::getInstance().deleteValueForKey(key);
    std::remove(wideToUtf8(pad_layout::configIniPath()).c_str());
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    users.getViewState() = ViewState{};
    users.getServiceConfig().baiduShortNumber = 0;
    users.getUserInfo().userId = 10001;
  }

  static std::shared_ptr<PadInfo> Pad(int id) { return pwtest::SupplierOnePad(id); }

  // Opens the window as the phone card does, then runs the posted move.
  PadFormBD* Open(const std::shared_ptr<PadInfo>& pad) {
    auto* w = nim_comp::WindowsManager::SingletonShow<PadFormBD>(std::to_wstring(pad->equipmentId), pad, 1);
    driver.RunPending();
    return w;
  }

  static ui::UiSize Size(ui::Window* w) {
    ui::UiRect rc = w->GetWindowRect();
    return ui::UiSize{rc.GetWidth(), rc.GetHeight()};
  }

  ui::TestDriver driver;
  // The window's stream records stay in the test.
  pwtest::AnalyticsLog analytics;
};

TEST_F(PadFormBDTest, OpensAtTheSettingsSizeWithItsViewIdentityAndToolBar) {
  driver.Run([&] {
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getServiceConfig().baiduShortNumber = 4;
    }
    StorageManager::getInstance().setBoolForKey("open_keymap", true);
    auto pad = Pad(7);
    PadFormBD* w = Open(pad);
    ASSERT_TRUE(w);
    // "window_size" 1: a 320 x 568 picture, the 42 tool strip, 80 of chrome.
    EXPECT_EQ(Size(w), (ui::UiSize{362, 648}));
    EXPECT_EQ(w->videoWidth, 320);
    EXPECT_EQ(w->videoHeight, 568);
    EXPECT_EQ(w->GetText(), L"云机7");
    EXPECT_EQ(w->GetWindowClassName(), L"PadFormBD");
    EXPECT_EQ(w->GetClassStyleValue(), 0u);
    EXPECT_TRUE(w->IsAcceptFiles());
    EXPECT_EQ(nim_comp::WindowsManager::GetInstance()->GetWindow(L"PadFormBD", L"7"), w);
    // Centred in the work area (1920 x 1040).
    EXPECT_EQ(w->GetWindowRect().left, (1920 - 362) / 2);
    EXPECT_EQ(w->GetWindowRect().top, (1040 - 648) / 2);

    // The picture view: a child at (0, 40) over the picture, shown.
    ASSERT_TRUE(w->padView);
    EXPECT_EQ(w->padView->GetPosInParent(), ui::UiRect(0, 40, 320, 608));
    EXPECT_TRUE(w->padView->IsWindowVisible());
    ASSERT_TRUE(w->videoBox);
    EXPECT_EQ(w->videoBox->GetPos(), ui::UiRect(0, 40, 320, 608));

    // Identity: the name, its tooltip, the short id (last 4 of the code).
    EXPECT_EQ(driver.Text(driver.Find(w, "label_pad_name")), "云机7");
    EXPECT_EQ(driver.Find(w, "btn_icon")->GetToolTipText(), L"云机7");
    EXPECT_EQ(driver.Text(driver.Find(w, "label_pad_code")), "1007");
    // Synchronised control is off: neither of its controls shows.
    EXPECT_FALSE(driver.Visible(driver.Find(w, "chk_sync")));
    EXPECT_FALSE(driver.Visible(driver.Find(w, "ctl_sync_status")));
    // The key-map switch shows the setting; the setting is untouched.
    EXPECT_TRUE(driver.FindAs<ui::CheckBox>(w, "chk_open_keyboard")->IsSelected());
    EXPECT_TRUE(StorageManager::getInstance().getBoolForKey("open_keymap", false));

    // Tool bar at client height 648: (648 - 80) / 58 - 1 = 8 slots; the
    // ten shipped tools give seven (volume_up .. keyboard) and "更多", three overflowing.
    auto* bar = driver.FindAs<ui::Box>(w, "box_tool1");
    ASSERT_TRUE(bar);
    ASSERT_EQ(bar->GetCount(), 8);
    EXPECT_EQ(bar->GetItemAt(0)->GetName(), L"volume_up");
    EXPECT_EQ(bar->GetItemAt(6)->GetName(), L"keyboard");
    EXPECT_EQ(bar->GetItemAt(7)->GetName(), L"more");
    w->ProcessLayout();
    EXPECT_EQ(bar->GetItemAt(1)->GetPos().top - bar->GetItemAt(0)->GetPos().top, 58);
    EXPECT_LE(bar->GetItemAt(7)->GetPos().bottom, 648 - 40);  // above the bottom bar
    ASSERT_EQ(w->overflowItems.size(), 3u);
    EXPECT_EQ(w->overflowItems[0].mark, "clipboard");
    EXPECT_EQ(w->overflowItems[2].mark, "shake");

    // A second request for the phone brings the same window forward.
    w->Minimize();
    EXPECT_EQ(Open(pad), w);
    EXPECT_FALSE(w->IsMinimized());
    EXPECT_EQ(nim_comp::WindowsManager::GetInstance()->GetWindowCount(L"PadFormBD"), 1);
  });
}

TEST_F(PadFormBDTest, PictureSizeFromSettingsAndTheRememberedRecord) {
  driver.Run([&] {
    auto& s = StorageManager::getInstance();
    struct Case {
      int windowSize, customWidth, width, height;
    } cases[] = {
        {0, 320, 149, 264},   // this window's smallest preset
        {2, 320, 480, 853},
        {3, 100, 160, 284},   // clamped up to 160; int(160 x 1.7777778)
        {3, 1200, 999, 1776}, // clamped down to 999
        {3, 320, 320, 568},
    };
    int id = 20;
    for (const auto& c : cases) {
      s.setIntegerForKey("window_size", c.windowSize);
      s.setIntegerForKey("window_custom_width", c.customWidth);
      PadFormBD* w = Open(Pad(++id));
      ASSERT_TRUE(w);
      EXPECT_EQ(w->videoWidth, c.width) << c.windowSize << "/" << c.customWidth;
      EXPECT_EQ(w->videoHeight, c.height) << c.windowSize << "/" << c.customWidth;
      w->DestroyWindow();
    }
    EXPECT_EQ(s.getIntegerForKey("window_custom_width", 0), 320);

    // A remembered picture narrower than 100 takes the settings' size but
    // keeps the remembered position, which "remember" mode then uses.
    s.setIntegerForKey("window_size", 1);
    s.setIntegerForKey("window_position", 2);
    auto pad = Pad(40);
    pad_layout::writeRecord(pad->padCode, pad_layout::PositionRecord{300, 200, 90, 500});
    PadFormBD* w = Open(pad);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->videoWidth, 320);
    EXPECT_EQ(w->videoHeight, 568);
    EXPECT_EQ(w->windowLeft, 300);
    EXPECT_EQ(w->windowTop, 200);
    EXPECT_EQ(w->GetWindowRect(), ui::UiRect(300, 200, 662, 848));

    // Closing in "remember" mode writes the window back.
    w->MoveWindow(310, 220);
    w->DestroyWindow();
    EXPECT_EQ(pad_layout::readRecordValue(pad->padCode, "x"), L"310");
    EXPECT_EQ(pad_layout::readRecordValue(pad->padCode, "y"), L"220");
    EXPECT_EQ(pad_layout::readRecordValue(pad->padCode, "w"), L"320");
    EXPECT_EQ(pad_layout::readRecordValue(pad->padCode, "h"), L"568");
  });
}

TEST_F(PadFormBDTest, ASwitchHandsOverPositionPinAndModeAndRecordsNothing) {
  driver.Run([&] {
    StorageManager::getInstance().setIntegerForKey("window_position", 2);
    auto pad = Pad(41);
    pad->openedBySwitch = true;
    pad->switchFromPadCode = "AC32010230040";
    pad->switchPositionValid = true;
    pad->switchLeft = 400;
    pad->switchTop = 300;
    pad->switchScreenMode = 0;
    pad->topmost = true;
    PadFormBD* w = Open(pad);
    ASSERT_TRUE(w);
    // Landscape 320 x 568 picture at the switch's place, pinned.
    EXPECT_EQ(w->GetWindowRect(), ui::UiRect(400, 300, 400 + 610, 300 + 400));
    EXPECT_EQ(w->screenMode, 0);
    EXPECT_TRUE(w->IsTopmost());
    EXPECT_TRUE(driver.FindAs<ui::CheckBox>(w, "chk_pad_top")->IsSelected());
    EXPECT_FALSE(pad->openedBySwitch);
    EXPECT_FALSE(pad->switchPositionValid);
    EXPECT_EQ(pad->switchLeft, -1);
    EXPECT_TRUE(pad->skipPositionSave);
    // Placed by the switch: its close records nothing ...
    w->DestroyWindow();
    EXPECT_EQ(pad_layout::readRecordValue(pad->padCode, "x"), L"");
    // ... and the phone's next window records again; a maximised one
    // records (0, 0) and its picture, 540 x 960 on this work area.
    w = Open(pad);
    ASSERT_TRUE(w);
    w->onMaximizeClick();
    w->DestroyWindow();
    EXPECT_EQ(pad_layout::readRecordValue(pad->padCode, "x"), L"0");
    EXPECT_EQ(pad_layout::readRecordValue(pad->padCode, "y"), L"0");
    EXPECT_EQ(pad_layout::readRecordValue(pad->padCode, "w"), L"540");
    EXPECT_EQ(pad_layout::readRecordValue(pad->padCode, "h"), L"960");
  });
}

TEST_F(PadFormBDTest, CascadesFromAnotherPhoneWindow) {
  driver.Run([&] {
    StorageManager::getInstance().setIntegerForKey("window_position", 1);
    PadFormBD* first = Open(Pad(1));
    ASSERT_TRUE(first);
    first->MoveWindow(200, 100);
    PadFormBD* second = Open(Pad(2));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->GetWindowRect().left, 230);
    EXPECT_EQ(second->GetWindowRect().top, 130);
  });
}

TEST_F(PadFormBDTest, DraggingABorderKeepsThePicturesAspect) {
  driver.Run([&] {
    PadFormBD* w = Open(Pad(3));
    ASSERT_TRUE(w);
    struct Case {
      int mode;
      WPARAM edge;
      RECT in, out;
      int videoWidth, videoHeight;
    } cases[] = {
        // Right edge to a 300 picture: int(300 x 1.7777778) = 533 high.
        {1, WMSZ_RIGHT, {100, 100, 442, 500}, {100, 100, 442, 713}, 300, 533},
        {1, WMSZ_LEFT, {58, 100, 400, 500}, {58, 100, 400, 713}, 300, 533},
        // Bottom-left corner: the height rules, the left edge follows:
        // 600 - 80 = 520 high, int(520 / 1.7777778) = 292 wide.
        {1, WMSZ_BOTTOMLEFT, {0, 100, 400, 700}, {66, 100, 400, 700}, 292, 520},
        {1, WMSZ_BOTTOM, {100, 100, 300, 700}, {100, 100, 434, 700}, 292, 520},
        // Landscape: 400 - 80 = 320 high, int(320 / 0.5625) = 568 wide;
        // stored turned to portrait.
        {0, WMSZ_TOPRIGHT, {100, 100, 300, 500}, {100, 100, 710, 500}, 320, 568},
    };
    for (const auto& c : cases) {
      w->screenMode = c.mode;
      RECT rc = c.in;
      EXPECT_EQ(w->SendMessage(WM_SIZING, c.edge, reinterpret_cast<LPARAM>(&rc)), 0);
      SCOPED_TRACE("edge " + std::to_string(c.edge));
      EXPECT_EQ(rc.left, c.out.left);
      EXPECT_EQ(rc.top, c.out.top);
      EXPECT_EQ(rc.right, c.out.right);
      EXPECT_EQ(rc.bottom, c.out.bottom);
      EXPECT_EQ(w->videoWidth, c.videoWidth);
      EXPECT_EQ(w->videoHeight, c.videoHeight);
    }
  });
}

TEST_F(PadFormBDTest, CtrlWheelZoomsInAndOut) {
  driver.Run([&] {
    PadFormBD* w = Open(Pad(4));
    ASSERT_TRUE(w);
    auto wheel = [&](int delta, bool ctrl) {
      WPARAM wp = (static_cast<WPARAM>(static_cast<uint16_t>(static_cast<int16_t>(delta))) << 16) |
                  (ctrl ? MK_CONTROL : 0);
      w->SendMessage(WM_MOUSEWHEEL, wp, MAKELPARAM(500, 500));
    };
    // Up: int(320 x 1.1) = 352, int(568 x 1.1) = 624.
    wheel(120, true);
    EXPECT_EQ(Size(w), (ui::UiSize{42 + 352, 80 + 624}));
    EXPECT_EQ(w->videoWidth, 352);
    EXPECT_EQ(w->videoHeight, 624);
    // Down: int(352 x 0.9) = 316, int(624 x 0.9) = 561.
    wheel(-120, true);
    EXPECT_EQ(Size(w), (ui::UiSize{42 + 316, 80 + 561}));
    EXPECT_EQ(w->videoWidth, 316);
    EXPECT_EQ(w->videoHeight, 561);
    // Without Ctrl nothing changes; nor while maximised.
    wheel(120, false);
    EXPECT_EQ(Size(w), (ui::UiSize{358, 641}));
    w->onMaximizeClick();
    ui::UiSize maximised = Size(w);
    wheel(120, true);
    EXPECT_EQ(Size(w), maximised);
  });
}

TEST_F(PadFormBDTest, MaximiseAndRestoreByTheTitleButtons) {
  driver.Run([&] {
    PadFormBD* w = Open(Pad(5));
    ASSERT_TRUE(w);
    const ui::UiRect normal = w->GetWindowRect();
    // Work area 1920 x 1040 (monitor 1920 x 1080).
    struct Case {
      int mode;
      ui::UiSize picture;
      int viewLeft;
      // In a 640 x 1060 tile (the work area's 1040 still the height).
      ui::UiSize tiled;
      int tiledLeft;
    } cases[] = {
        // (1040 - 80) x 0.5625 = 540; (1920 - 42 - 540) / 2 = 669. In the
        // tile it fits beside the strip: (640 - 42 - 540) / 2 = 29.
        {1, {540, 960}, 669, {540, 960}, 29},
        // (1040 - 80) x 1.7777778 = 1706; (1920 - 42 - 1706) / 2 = 86. In
        // the tile 598 wide, trunc(598 / 1.7777778) = 336 high, at 0.
        {0, {1706, 960}, 86, {598, 336}, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE("mode " + std::to_string(c.mode));
      w->setScreenMode(c.mode);
      const ui::UiRect before = w->GetWindowRect();
      driver.Click(driver.Find(w, "btn_max"));
      EXPECT_TRUE(w->IsMaximized());
      EXPECT_EQ(w->GetWindowRect(), ui::UiRect(0, 0, 1920, 1040));
      EXPECT_FALSE(driver.Visible(driver.Find(w, "btn_max")));
      EXPECT_TRUE(driver.Visible(driver.Find(w, "btn_restore")));
      EXPECT_TRUE(driver.Visible(driver.Find(w, "box_left")));
      EXPECT_TRUE(driver.Visible(driver.Find(w, "box_right")));
      EXPECT_EQ(w->videoBox->GetFixedWidth(), c.picture.cx);
      EXPECT_EQ(w->videoBox->GetFixedHeight(), c.picture.cy);
      EXPECT_EQ(w->padView->GetPosInParent(),
                ui::UiRect(c.viewLeft, 40, c.viewLeft + c.picture.cx, 40 + c.picture.cy));
      // The desktop sizes the maximised window once more (its late
      // answer): the view stays on the picture box.
      w->SendMessage(WM_SIZE, SIZE_MAXIMIZED, MAKELPARAM(1920, 1040));
      EXPECT_EQ(w->padView->GetPosInParent(),
                ui::UiRect(c.viewLeft, 40, c.viewLeft + c.picture.cx, 40 + c.picture.cy));
      w->ProcessLayout();
      // The picture sits between the two fillers in the middle row.
      EXPECT_EQ(w->videoBox->GetPos().GetWidth(), c.picture.cx);
      // A desktop that keeps the window in its tile: the picture and its
      // view fit the room the tile leaves.
      w->SetPos(ui::UiRect(0, 0, 640, 1060), false, SWP_NOZORDER | SWP_NOACTIVATE);
      EXPECT_TRUE(w->IsMaximized());
      EXPECT_EQ(w->videoBox->GetFixedWidth(), c.tiled.cx);
      EXPECT_EQ(w->videoBox->GetFixedHeight(), c.tiled.cy);
      EXPECT_EQ(w->padView->GetPosInParent(),
                ui::UiRect(c.tiledLeft, 40, c.tiledLeft + c.tiled.cx, 40 + c.tiled.cy));

      driver.Click(driver.Find(w, "btn_restore"));
      EXPECT_FALSE(w->IsMaximized());
      EXPECT_EQ(w->GetWindowRect(), before);
      EXPECT_TRUE(driver.Visible(driver.Find(w, "btn_max")));
      EXPECT_FALSE(driver.Visible(driver.Find(w, "btn_restore")));
      EXPECT_FALSE(driver.Visible(driver.Find(w, "box_left")));
      EXPECT_EQ(w->videoBox->GetFixedWidth(), ui::DUI_LENGTH_STRETCH);
      EXPECT_EQ(w->padView->GetPosInParent(),
                ui::UiRect(0, 40, before.GetWidth() - 42, before.GetHeight() - 40));
    }
    // Landscape 320 x 568 picture: 610 x 400.
    EXPECT_EQ(Size(w), (ui::UiSize{610, 400}));
    w->setScreenMode(1);
    EXPECT_EQ(w->GetWindowRect().GetWidth(), normal.GetWidth());

    // A caption double click maximises and restores too; a rotation while
    // maximised is undone by the restore.
    w->SendMessage(WM_NCLBUTTONDBLCLK, 0, 0);
    EXPECT_TRUE(w->IsMaximized());
    w->setScreenMode(0);
    w->SendMessage(WM_NCLBUTTONDBLCLK, 0, 0);
    EXPECT_FALSE(w->IsMaximized());
    EXPECT_EQ(w->screenMode, 1);
    EXPECT_EQ(Size(w), (ui::UiSize{362, 648}));

    // A maximise command followed by a size-move loop restores first.
    w->SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    EXPECT_TRUE(w->maximizePending);
    w->SendMessage(WM_ENTERSIZEMOVE, 0, 0);
    EXPECT_FALSE(w->maximizePending);
    EXPECT_FALSE(w->IsMaximized());
  });
}

TEST_F(PadFormBDTest, TheLeadersWindowGivesUpTheLeadWhenItCloses) {
  driver.Run([&] {
    UserManager& users = UserManager::getInstance();
    {
      auto lock = users.lock();
      users.getViewState().syncState = 1;
    }
    auto leaderPad = Pad(11), otherPad = Pad(12), untickedPad = Pad(13);
    leaderPad->selected = otherPad->selected = true;
    PadFormBD* unticked = Open(untickedPad);  // not ticked: never leads
    {
      auto lock = users.lock();
      EXPECT_EQ(users.getViewState().syncLeaderPadCode, "");
    }
    PadFormBD* leader = Open(leaderPad);
    PadFormBD* other = Open(otherPad);
    ASSERT_TRUE(unticked && leader && other);
    {
      auto lock = users.lock();
      EXPECT_EQ(users.getViewState().syncLeaderPadCode, leaderPad->padCode);
    }
    // The leader shows the pause switch, a follower the status mark.
    EXPECT_TRUE(driver.Visible(driver.Find(leader, "chk_sync")));
    EXPECT_FALSE(driver.Visible(driver.Find(leader, "ctl_sync_status")));
    EXPECT_FALSE(driver.Visible(driver.Find(other, "chk_sync")));
    EXPECT_TRUE(driver.Visible(driver.Find(other, "ctl_sync_status")));
    EXPECT_FALSE(driver.Visible(driver.Find(unticked, "ctl_sync_status")));

    // The leader's close button refuses while other windows are open.
    driver.Click(driver.Find(leader, "btn_close"));
    EXPECT_TRUE(ui::IsWindow(leader->GetHWND()));
    ASSERT_EQ(driver.FindWindows(L"MsgBox").size(), 1u);
    driver.FindWindows(L"MsgBox")[0]->Close(0);
    driver.RunPending();

    driver.Click(driver.Find(other, "btn_close"));
    driver.RunPending();
    EXPECT_EQ(nim_comp::WindowsManager::GetInstance()->GetWindow(L"PadFormBD", L"12"), nullptr);
    {
      auto lock = users.lock();
      EXPECT_EQ(users.getViewState().syncLeaderPadCode, leaderPad->padCode);
    }
    unticked->DestroyWindow();
    driver.Click(driver.Find(leader, "btn_close"));
    driver.RunPending();
    EXPECT_EQ(nim_comp::WindowsManager::GetInstance()->GetWindowCount(L"PadFormBD"), 0);
    {
      auto lock = users.lock();
      EXPECT_EQ(users.getViewState().syncLeaderPadCode, "");
    }
  });
}

TEST_F(PadFormBDTest, ASharedPhoneShowsOnlyRotationPreviousAndNext) {
  driver.Run([&] {
    auto pad = Pad(14);
    pad->authorizeType = 2;
    pad->authorizedUserId = "10001";
    PadFormBD* w = Open(pad);
    ASSERT_TRUE(w);
    auto* bar = driver.FindAs<ui::Box>(w, "box_tool1");
    ASSERT_EQ(bar->GetCount(), 3);
    EXPECT_EQ(bar->GetItemAt(0)->GetName(), L"rotation");
    EXPECT_EQ(bar->GetItemAt(1)->GetName(), L"upper");
    EXPECT_EQ(bar->GetItemAt(2)->GetName(), L"below");
    EXPECT_TRUE(w->overflowItems.empty());
  });
}

TEST_F(PadFormBDTest, MorePopUpFollowsTheWindowAndClosesWithIt) {
  driver.Run([&] {
    PadFormBD* w = Open(Pad(15));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->overflowItems.size(), 3u);
    driver.Click(driver.Find(w, "more"));
    ASSERT_TRUE(w->toolbarPopup);
    const ui::UiRect rc = w->GetWindowRect();
    EXPECT_EQ(w->toolbarPopup->GetWindowRect(), ui::UiRect(rc.right, rc.top, rc.right + 40, rc.top + 150));
    // Moving the window takes the pop-up along.
    w->MoveWindow(100, 60);
    EXPECT_EQ(w->toolbarPopup->GetWindowRect(), ui::UiRect(462, 60, 502, 210));
    // Grown to fit every tool: 10 slots need a client height of 80 + 58 x 11.
    w->Resize(362, 80 + 58 * 11);
    EXPECT_TRUE(w->overflowItems.empty());
    EXPECT_EQ(w->toolbarPopup, nullptr);
    driver.RunPending();
    EXPECT_TRUE(driver.FindWindows(L"ToolbarForm").empty());

    // An open pop-up closes with its window.
    w->Resize(362, 648);
    driver.Click(driver.Find(w, "more"));
    ASSERT_TRUE(w->toolbarPopup);
    w->Close(1);
    driver.RunPending();
    EXPECT_TRUE(driver.FindWindows(L"ToolbarForm").empty());
    EXPECT_TRUE(driver.FindWindows(L"PadFormBD").empty());
  });
}

TEST_F(PadFormBDTest, ARotationNoticeTurnsTheWindowAroundItsCentre) {
  driver.Run([&] {
    PadFormBD* w = Open(Pad(16));
    ASSERT_TRUE(w);
    w->MoveWindow(500, 100);  // 362 x 648: centre (681, 424)
    w->onScreenRotation(1);
    driver.RunPending();
    EXPECT_EQ(w->screenMode, 0);
    EXPECT_EQ(w->GetWindowRect(), ui::UiRect(681 - 305, 424 - 200, 681 + 305, 424 + 200));
    // A fixed direction ignores the notices.
    StorageManager::getInstance().setIntegerForKey("screen_direction", 1);
    w->onScreenRotation(0);
    driver.RunPending();
    EXPECT_EQ(w->screenMode, 0);
  });
}

class PadFormBDScaledTest : public PadFormBDTest {
 protected:
  int scale() const override { return 150; }
};

TEST_F(PadFormBDScaledTest, OpensScaledWithTheSameLayout) {
  driver.Run([&] {
    PadFormBD* w = Open(Pad(17));
    ASSERT_TRUE(w);
    // 362 x 648 at 150 %.
    EXPECT_EQ(Size(w), (ui::UiSize{543, 972}));
    EXPECT_EQ(w->padView->GetPosInParent(), ui::UiRect(0, 60, 480, 912));
    // 972 / 1.5 = 648: the same eight slots.
    EXPECT_EQ(driver.FindAs<ui::Box>(w, "box_tool1")->GetCount(), 8);
  });
}

}  // namespace
