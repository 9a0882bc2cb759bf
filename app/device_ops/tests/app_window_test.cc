// The side-bar editor's cells and the ghost of a dragged cell on the
// headless kit with the program's skins; the mouse of the whole screen comes
// from the driver, the low-level hook sees it first.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/core/app_entry.h"
#include "app/core/text_util.h"
#include "app/device_ops/app_item_ui.h"
#include "app/device_ops/app_window.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/ui.h"

namespace {

std::wstring ResourceRoot() { return utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"); }

AppEntry Entry(const char* id, const wchar_t* name, const wchar_t* icon) {
  AppEntry e;
  e.id = id;
  e.name = name;
  e.icon = icon;
  e.mark = L"rotation";
  e.col = 3;
  return e;
}

// A plain owner that notes every left-button-up it gets (wParam, lParam).
class OwnerForm : public ui::WindowImplBase {
 public:
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"app_window.xml"; }
  std::wstring GetWindowClassName() const override { return L"GhostOwner"; }
  LRESULT HandleMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_LBUTTONUP) ups.push_back({wParam, lParam});
    return ui::WindowImplBase::HandleMessage(msg, wParam, lParam);
  }
  std::vector<std::pair<WPARAM, LPARAM>> ups;
};

class AppWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.Startup(ResourceRoot())); }
  void TearDown() override { ui::SetKeyDown(VK_LBUTTON, false); }

  // An owner at 100,100 .. 500,400 on the screen.
  OwnerForm* OpenOwner() {
    auto* owner = new OwnerForm();
    EXPECT_NE(owner->Create(nullptr, L"GhostOwner", WS_POPUP, 0, false), nullptr);
    owner->SetPos(ui::UiRect(100, 100, 500, 400), false, 0, nullptr, true);
    owner->ShowWindow(true, true);
    return owner;
  }
  static ui::UiPoint Centre(ui::Window* w) {
    ui::UiRect rc = w->GetWindowRect();
    return {(rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2};
  }

  ui::TestDriver driver;
};

// --- cells ---

TEST_F(AppWindowTest, EachCellShowsItsButtonInTheModeItsRecordGaveIt) {
  struct Case {
    const wchar_t* name;
    const wchar_t* icon;
    AppItemUi::DisplayMode mode;
    bool iconShown, nameShown, spacer1Shown, spacer2Shown;
  };
  const Case cases[] = {
      {L"旋转", L"pad2/pad_rotate.png", AppItemUi::kIconAndName, true, true, false, false},
      {L"", L"pad2/pad_board.png", AppItemUi::kIconOnly, true, false, true, false},
      {L"键盘", L"", AppItemUi::kNameOnly, false, true, false, true},
      {L"", L"", AppItemUi::kIconOnly, true, false, true, false},
  };
  driver.Run([&] {
    auto* owner = OpenOwner();
    auto* grid = dynamic_cast<ui::Box*>(owner->FindControl(std::wstring(L"root")));
    ASSERT_NE(grid, nullptr);
    // Every cell is made before any is added: each keeps its own mode.
    std::vector<AppItemUi*> items;
    for (const Case& c : cases) items.push_back(AppItemUi::CreateFromEntry(Entry("7", c.name, c.icon)));
    for (size_t i = 0; i < items.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(wideToUtf8(std::wstring(c.name) + L"|" + c.icon));
      ASSERT_NE(items[i], nullptr);
      EXPECT_EQ(items[i]->GetCellIndex(), 0);
      grid->Add(items[i]);
      driver.RunPending();
      EXPECT_EQ(items[i]->GetDisplayMode(), c.mode);
      ui::Control* icon = items[i]->FindSubControl(L"app_icon");
      ui::Control* name = items[i]->FindSubControl(L"app_name");
      ASSERT_TRUE(icon && name);
      EXPECT_EQ(icon->IsVisible(), c.iconShown);
      EXPECT_EQ(name->IsVisible(), c.nameShown);
      EXPECT_EQ(items[i]->FindSubControl(L"spacer_control_1")->IsVisible(), c.spacer1Shown);
      EXPECT_EQ(items[i]->FindSubControl(L"spacer_control_2")->IsVisible(), c.spacer2Shown);
      EXPECT_EQ(icon->GetBkImage(), c.icon);
      EXPECT_EQ(name->GetText(), c.name);
    }
    // A record set with the update flag shows on the cell; without it only
    // the copy changes.
    items[0]->SetEntry(Entry("7", L"音量+", L"pad2/pad_audio_add.png"), false);
    EXPECT_EQ(items[0]->FindSubControl(L"app_name")->GetText(), L"旋转");
    EXPECT_EQ(items[0]->GetEntry().name, L"音量+");
    items[0]->SetEntry(Entry("7", L"音量-", L"pad2/pad_audio_sub.png"), true);
    EXPECT_EQ(items[0]->FindSubControl(L"app_name")->GetText(), L"音量-");
    EXPECT_EQ(items[0]->FindSubControl(L"app_icon")->GetBkImage(), L"pad2/pad_audio_sub.png");
    owner->Close();
  });
}

TEST(AppItemCellTest, MarginsPlaceTheCellInTwelveColumnsOfNinetyPixels) {
  struct Case {
    int scale;
    int start;  // cell before the move
    int delta, index;
    int cell, left, top;
  };
  const Case cases[] = {
      {100, 0, 0, 13, 13, 90, 90},     // second row, second column
      {200, 0, 0, 13, 13, 180, 180},   // the same, DPI-scaled
      {100, 11, 1, -1, 12, 0, 90},     // one on from the last column: next row's start
      {100, 12, -1, -1, 11, 990, 0},   // one back
      {100, 5, 0, 0, 0, 0, 0},         // back to the first cell
      {150, 25, 1, -1, 26, 270, 270},  // (2 x 90, 2 x 90) x 1.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.scale) + "% cell " + std::to_string(c.start) + " (" + std::to_string(c.delta) +
                 ", " + std::to_string(c.index) + ")");
    ui::TestDriver driver;
    ASSERT_TRUE(driver.Startup(ResourceRoot(), nullptr, c.scale));
    driver.Run([&] {
      AppItemUi* item = AppItemUi::CreateFromEntry(Entry("3", L"旋转", L"pad2/pad_rotate.png"));
      ASSERT_NE(item, nullptr);
      item->MoveToCell(0, c.start);
      item->MoveToCell(c.delta, c.index);
      EXPECT_EQ(item->GetCellIndex(), c.cell);
      EXPECT_EQ(item->GetMargin(), ui::UiRect(c.left, c.top, 0, 0));
      delete item;
    });
  }
}

// --- the ghost ---

TEST_F(AppWindowTest, GhostFollowsTheHeldButtonAndAReleaseAnywhereEndsTheDrag) {
  driver.Run([&] {
    auto* owner = OpenOwner();
    driver.ScreenMouse(WM_LBUTTONDOWN, {150, 150});
    AppWindow* ghost = AppWindow::Open(owner->GetHWND(), Entry("3", L"旋转", L"pad2/pad_rotate.png"));
    ASSERT_NE(ghost, nullptr);
    driver.RunPending();
    HWND hwnd = ghost->GetHWND();
    EXPECT_EQ(AppWindow::GetCurrent(), ghost);
    EXPECT_TRUE(AppWindow::HasMouseHook());
    EXPECT_TRUE(driver.Host().mouse_hooks_active);
    EXPECT_EQ(ui::GetParent(hwnd), owner->GetHWND());
    EXPECT_EQ(ghost->GetText(), L"");
    EXPECT_TRUE(ghost->IsWindowVisible());
    // The copy of the cell, and the ghost's centre on the cursor.
    auto* copy = dynamic_cast<AppItemUi*>(dynamic_cast<ui::Box*>(ghost->FindControl(std::wstring(L"root")))->GetItemAt(0));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetEntry().id, "3");
    EXPECT_EQ(copy->GetEntry().mark, L"rotation");
    EXPECT_EQ(copy->FindSubControl(L"app_name")->GetText(), L"旋转");
    EXPECT_EQ(ghost->GetWindowRect(), ui::UiRect(110, 110, 190, 190));

    // Moves with the button held, over the owner and outside every window.
    for (ui::UiPoint p : {ui::UiPoint{300, 250}, ui::UiPoint{1201, 801}, ui::UiPoint{7, 5}}) {
      driver.ScreenMouse(WM_MOUSEMOVE, p);
      EXPECT_EQ(Centre(ghost), p);
    }
    EXPECT_EQ(ghost->GetWindowRect(), ui::UiRect(-33, -35, 47, 45));
    // A release the hook missed: later moves leave the ghost where it is.
    ui::SetKeyDown(VK_LBUTTON, false);
    driver.ScreenMouse(WM_MOUSEMOVE, {600, 600});
    EXPECT_EQ(Centre(ghost), (ui::UiPoint{7, 5}));
    ui::SetKeyDown(VK_LBUTTON, true);
    EXPECT_TRUE(owner->ups.empty());

    // The release outside every window.
    driver.ScreenMouse(WM_LBUTTONUP, {1500, 900});
    EXPECT_FALSE(ui::IsWindow(hwnd));
    ASSERT_EQ(owner->ups.size(), 1u);
    EXPECT_EQ(owner->ups[0], (std::pair<WPARAM, LPARAM>{0, 0}));
    EXPECT_EQ(AppWindow::GetCurrent(), nullptr);
    EXPECT_FALSE(AppWindow::HasMouseHook());
    EXPECT_FALSE(ui::HasMouseHooks());
    EXPECT_FALSE(driver.Host().mouse_hooks_active);
    owner->Close();
  });
}

TEST_F(AppWindowTest, ANewerGhostTakesOverAndTheOlderOnesCloseLeavesItsHook) {
  driver.Run([&] {
    auto* owner = OpenOwner();
    driver.ScreenMouse(WM_LBUTTONDOWN, {200, 200});
    AppWindow* first = AppWindow::Open(owner->GetHWND(), Entry("1", L"音量+", L"pad2/pad_audio_add.png"));
    AppWindow* second = AppWindow::Open(owner->GetHWND(), Entry("2", L"音量-", L"pad2/pad_audio_sub.png"));
    ASSERT_TRUE(first && second);
    driver.RunPending();
    EXPECT_EQ(AppWindow::GetCurrent(), second);

    driver.ScreenMouse(WM_MOUSEMOVE, {400, 300});
    EXPECT_EQ(Centre(second), (ui::UiPoint{400, 300}));
    EXPECT_EQ(Centre(first), (ui::UiPoint{200, 200}));

    HWND firstHwnd = first->GetHWND();
    first->Close();
    driver.RunPending();
    EXPECT_FALSE(ui::IsWindow(firstHwnd));
    EXPECT_EQ(AppWindow::GetCurrent(), second);
    EXPECT_TRUE(AppWindow::HasMouseHook());
    driver.ScreenMouse(WM_MOUSEMOVE, {420, 310});
    EXPECT_EQ(Centre(second), (ui::UiPoint{420, 310}));

    // The release over the owner ends it too: one button-up without
    // coordinates from the hook besides the owner's own.
    HWND secondHwnd = second->GetHWND();
    driver.ScreenMouse(WM_LBUTTONUP, {460, 380});
    EXPECT_FALSE(ui::IsWindow(secondHwnd));
    EXPECT_EQ(std::count(owner->ups.begin(), owner->ups.end(), std::pair<WPARAM, LPARAM>{0, 0}), 1);
    EXPECT_FALSE(ui::HasMouseHooks());
    owner->Close();
  });
}

TEST_F(AppWindowTest, WithoutAHookTheGhostStaysWhereItAppearedAndADestroyedOneLeavesNothing) {
  driver.Run([&] {
    auto* owner = OpenOwner();
    driver.ScreenMouse(WM_LBUTTONDOWN, {150, 150});
    driver.Host().fail_mouse_hooks = true;
    AppWindow* ghost = AppWindow::Open(owner->GetHWND(), Entry("3", L"旋转", L"pad2/pad_rotate.png"));
    ASSERT_NE(ghost, nullptr);
    driver.RunPending();
    EXPECT_FALSE(AppWindow::HasMouseHook());
    EXPECT_EQ(Centre(ghost), (ui::UiPoint{150, 150}));
    driver.ScreenMouse(WM_MOUSEMOVE, {700, 600});
    driver.ScreenMouse(WM_LBUTTONUP, {1500, 900});
    EXPECT_TRUE(ui::IsWindow(ghost->GetHWND()));
    EXPECT_EQ(Centre(ghost), (ui::UiPoint{150, 150}));
    EXPECT_TRUE(owner->ups.empty());
    EXPECT_EQ(AppWindow::GetCurrent(), ghost);

    // A ghost destroyed without a close message takes its hook with it.
    driver.Host().fail_mouse_hooks = false;
    AppWindow::InstallMouseHook();
    EXPECT_TRUE(ui::HasMouseHooks());
    ghost->DestroyWindow();
    driver.RunPending();
    EXPECT_EQ(AppWindow::GetCurrent(), nullptr);
    EXPECT_FALSE(ui::HasMouseHooks());
    owner->Close();
  });
}

}  // namespace
