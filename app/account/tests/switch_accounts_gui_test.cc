// The saved-account switcher as a real window over an owner on an X display
// (Xvfb): its rows in the skin's colours, a row ticked by an xdotool click,
// and the owner disabled until the switcher closes. Skipped without a
// display.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/account/form_helpers.h"
#include "app/account/switch_accounts_form.h"
#include "app/core/user_db.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/ui.h"

namespace {

namespace fs = std::filesystem;
using ui::gtk_test::PumpUntil;
using ui::gtk_test::ScreenPixel;

using ui::gtk_test::OwnerWindow;

constexpr long kOwnerColour = OwnerWindow::kOwnerColour;
// The skin's colours: the current account's row, the other rows, the tick
// of a chosen row, the current account's mark.
constexpr long kCurrentRow = 0xE8F0FF;
constexpr long kRow = 0xFFFFFF;
constexpr long kTick = 0x2F6BFF;
constexpr long kCurrentMark = 0x20B060;

bool Click(int x, int y) { return ui::gtk_test::ClickAt(x, y); }

class SwitchAccountsGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(ui::GlobalManager::Startup(ui::Utf8ToWide((fs::path(VX_SOURCE_DIR) / "resources").string() + "/"),
                                           nullptr, false));
    std::vector<UserInfo> saved;
    UserDB::getInstance().queryUsers(saved);
    for (const UserInfo& u : saved) UserDB::getInstance().deleteUser(u.mobilePhone);
    int64_t clock = 1700000000;
    UserDB::getInstance().setClockForTesting([clock]() mutable { return clock += 10; });
    for (int64_t id : {3, 2, 1}) {
      UserInfo u;
      u.userId = id;
      u.mobilePhone = "1390000000" + std::to_string(id);
      u.password = "e10adc3949ba59abbe56e057f20f883e";
      ASSERT_TRUE(UserDB::getInstance().saveUser(u));
    }
  }
  void TearDown() override {
    UserDB::getInstance().setClockForTesting(nullptr);
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
  }
};

TEST_F(SwitchAccountsGuiTest, RowsInTheSkinsColoursOneTickAndTheOwnerHeldUntilItCloses) {
  ui::gtk_test::RunOnUiThread([&] {
    OwnerWindow owner;
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(500, 650) == kOwnerColour; })) << std::hex << ScreenPixel(500, 650);
    auto* form = account::OpenOver<SwitchAccountsForm>(owner.GetHWND(), true);
    ASSERT_NE(form, nullptr);
    EXPECT_FALSE(owner.IsWindowEnabled());
    auto* list = dynamic_cast<ui::ListBox*>(form->FindControl(L"switch_account_list"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetCount(), 4);
    const ui::UiRect win = form->GetWindowRect();
    // A point of a row clear of its texts and buttons, and the inside of
    // its tick (the picture at 16,22 .. 36,42 of the row; 10,4 of the
    // picture is off the tick's stroke).
    auto background = [&](int i) {
      ui::UiRect r = list->GetItemAt(static_cast<size_t>(i))->GetPos();
      return ScreenPixel(win.left + r.right - 60, win.top + r.top + 4);
    };
    auto tick = [&](int i) {
      ui::UiRect r = list->GetItemAt(static_cast<size_t>(i))->GetPos();
      return ScreenPixel(win.left + r.left + 16 + 10, win.top + r.top + 22 + 4);
    };
    ASSERT_TRUE(PumpUntil([&] { return background(0) == kCurrentRow; })) << std::hex << background(0);
    EXPECT_EQ(background(1), kRow);
    EXPECT_EQ(background(2), kRow);
    EXPECT_EQ(background(3), kRow);
    EXPECT_EQ(tick(0), kCurrentMark);
    EXPECT_EQ(tick(1), kRow);
    EXPECT_EQ(tick(2), kRow);

    // A click on the owner does not reach it while the switcher is open.
    ui::UiPoint ob = ui::TestDriver::CenterOf(owner.button);
    ASSERT_TRUE(Click(100 + ob.x, 100 + ob.y));
    PumpUntil([] { return false; }, 300);  // give a wrong click time to arrive
    EXPECT_EQ(owner.clicks, 0);

    // Row 2 ticked by a click on its middle; the others stay clear.
    ui::UiPoint row2 = ui::TestDriver::CenterOf(list->GetItemAt(2));
    ASSERT_TRUE(Click(win.left + row2.x, win.top + row2.y));
    ASSERT_TRUE(PumpUntil([&] { return tick(2) == kTick; })) << std::hex << tick(2);
    EXPECT_EQ(form->selectedIndex(), 2);
    EXPECT_EQ(tick(1), kRow);
    EXPECT_EQ(tick(0), kCurrentMark);
    // Then row 1: its tick, row 2's gone.
    ui::UiPoint row1 = ui::TestDriver::CenterOf(list->GetItemAt(1));
    ASSERT_TRUE(Click(win.left + row1.x, win.top + row1.y));
    ASSERT_TRUE(PumpUntil([&] { return tick(1) == kTick && tick(2) == kRow; }))
        << std::hex << tick(1) << " " << tick(2);
    EXPECT_EQ(form->selectedIndex(), 1);
    // The tick is a small mark: the rest of the row keeps its colour.
    EXPECT_EQ(background(1), kRow);
    EXPECT_FALSE(owner.IsWindowEnabled());

    // Closed with "btn_no": the owner is enabled and takes clicks again.
    ui::UiPoint no = ui::TestDriver::CenterOf(form->FindControl(L"btn_no"));
    ASSERT_TRUE(Click(win.left + no.x, win.top + no.y));
    ASSERT_TRUE(PumpUntil([&] { return owner.IsWindowEnabled(); }));
    ASSERT_TRUE(PumpUntil([&] { return ScreenPixel(500, 400) == kOwnerColour; })) << std::hex << ScreenPixel(500, 400);
    ASSERT_TRUE(Click(100 + ob.x, 100 + ob.y));
    EXPECT_TRUE(PumpUntil([&] { return owner.clicks == 1; }));
    owner.DestroyWindow();
  });
}

}  // namespace
