// The paste board on a real X display (Xvfb, GTK host), owned by the
// recording phone window: lines typed with xdotool are counted, the width
// switch gives the native window the computed sizes, and a text copied on
// the desktop shows as a row with no input to the board. Skipped without a
// display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "app/core/storage_manager.h"
#include "app/core/user_manager.h"
#include "app/core/text_util.h"
#include "app/device_ops/board_form.h"
#include "app/device_ops/tests/gui_test_util.h"
#include "platform/kit/hosts/gtk/gtk_host.h"
#include "platform/kit/hosts/gtk/tests/gtk_test_util.h"
#include "platform/kit/ui/test_driver.h"
#include "platform/kit/ui/ui.h"
#include "testing/session_doubles/session_doubles.h"

namespace device_ops_test {
namespace {

using ui::gtk_test::PumpUntil;

class BoardGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ui::gtk_test::HostAvailable()) GTEST_SKIP() << "no display";
    ASSERT_TRUE(ui::GlobalManager::Startup(utf8ToWide(std::string(VX_SOURCE_DIR) + "/resources/"), nullptr, false));
    StorageManager::getInstance().setBoolForKey(BoardForm::kDescSetting, true);
  }
  void TearDown() override {
    if (ui::GlobalManager::IsStarted()) ui::GlobalManager::Shutdown();
  }
  // The board over its owner, centred, shown and mapped; nullptr when it
  // did not come. On the UI thread.
  BoardForm* OpenBoard() {
    if (!owner.Open()) return nullptr;
    auto* board = new BoardForm(&owner);
    if (!board->Create(owner.GetHWND(), L"BoardForm", WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0,
                       true, ui::UiRect()))
      return nullptr;
    board->CenterWindow();
    board->ShowWindow(true, true);
    return PumpUntil([&] { return XidOf(board) != 0; }) ? board : nullptr;
  }
  vxtest::RecordingPadForm owner;
};

TEST_F(BoardGuiTest, TypedLinesAreCountedAndTheWidthSwitchSizesTheWindow) {
  ui::gtk_test::RunOnUiThread([&] {
    BoardForm* board = OpenBoard();
    ASSERT_TRUE(board);
    GdkWindow* gdk = GdkOf(board);
    ASSERT_NE(gdk, nullptr);

    // The native window: the size at 100 % plus the shadow all round.
    const ui::UiRect shadow = board->GetShadowCorner();
    const int sx = shadow.left + shadow.right;
    const int sy = shadow.top + shadow.bottom;
    auto sized = [&](int w, int h) {
      return PumpUntil([&] { return gdk_window_get_width(gdk) == w + sx && gdk_window_get_height(gdk) == h + sy; });
    };
    ASSERT_TRUE(sized(320, 458)) << gdk_window_get_width(gdk) << "x" << gdk_window_get_height(gdk);

    ui::Control* show = board->FindControl(std::wstring(L"btn_pad_show"));
    ui::Control* hide = board->FindControl(std::wstring(L"btn_pad_hide"));
    ASSERT_TRUE(show && hide);
    ASSERT_TRUE(ClickIn(board, show));
    EXPECT_TRUE(sized(673, 458)) << gdk_window_get_width(gdk) << "x" << gdk_window_get_height(gdk);
    EXPECT_TRUE(hide->IsVisible());
    EXPECT_FALSE(show->IsVisible());

    // Wide, the free-text column is on the screen: two lines typed.
    auto* edit = dynamic_cast<ui::RichEdit*>(board->FindControl(std::wstring(L"richedit_paste")));
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(PumpUntil([&] {
      ClickIn(board, edit);
      return PumpUntil([&] { return board->GetFocus() == edit; }, 1000);
    }));
    ASSERT_TRUE(Xdo({"windowfocus", "--sync", std::to_string(XidOf(board))}));
    ASSERT_TRUE(Xdo({"type", "--delay", "30", "a"}));
    ASSERT_TRUE(Xdo({"key", "Return"}));
    ASSERT_TRUE(Xdo({"type", "--delay", "30", "b"}));
    ASSERT_TRUE(PumpUntil([&] { return edit->GetText() == L"a\rb"; })) << wideToUtf8(edit->GetText());
    EXPECT_EQ(board->FindControl(std::wstring(L"label_paste_count"))->GetUTF8Text(), "当前行数：2");

    ASSERT_TRUE(ClickIn(board, hide));
    EXPECT_TRUE(sized(320, 458)) << gdk_window_get_width(gdk) << "x" << gdk_window_get_height(gdk);
    EXPECT_TRUE(show->IsVisible());

    ASSERT_TRUE(ClickIn(board, board->FindControl(std::wstring(L"btn_close"))));
    EXPECT_TRUE(PumpUntil([&] { return ui::TestDriver::FindWindows(L"BoardForm").empty(); }));
    owner.DestroyWindow();
  });
}

// The main window's clipboard watcher adds the entry and announces it; the
// board rebuilds its rows in a closure of its own. The row's text reaches
// the screen while the pointer stays away and nothing is typed.
TEST_F(BoardGuiTest, ANewClipboardEntryShowsWithoutInputToTheBoard) {
  ClipboardHistory saved;
  {
    auto lock = UserManager::getInstance().lock();
    saved = UserManager::getInstance().getClipboardHistory();
    UserManager::getInstance().getClipboardHistory().clear();
  }
  ui::gtk_test::RunOnUiThread([&] {
    BoardForm* board = OpenBoard();
    ASSERT_TRUE(board);
    ASSERT_TRUE(Xdo({"mousemove", "--sync", "0", "0"}));
    ui::Control* list = board->FindControl(std::wstring(L"history_list"));
    ASSERT_NE(list, nullptr);
    // The first row's place on the screen: the list's top 30 pixels.
    auto darkInFirstRow = [&] {
      const ui::UiRect window = board->GetWindowRect();
      const ui::UiRect rc = list->GetPos();
      return CountPixels(window.left + rc.left, window.top + rc.top, rc.GetWidth(), 30,
                         [](int r, int g, int b) { return r < 0x80 && g < 0x80 && b < 0x80; });
    };
    ASSERT_TRUE(PumpUntil([&] { return list->GetPos().GetWidth() > 0 && darkInFirstRow() == 0; }))
        << darkInFirstRow();
    {
      auto lock = UserManager::getInstance().lock();
      ASSERT_TRUE(addClipboardText(UserManager::getInstance().getClipboardHistory(), L"新复制的文本 copied"));
    }
    EXPECT_TRUE(PumpUntil([&] { return darkInFirstRow() > 20; })) << darkInFirstRow();
    board->Close();
    EXPECT_TRUE(PumpUntil([&] { return ui::TestDriver::FindWindows(L"BoardForm").empty(); }));
    owner.DestroyWindow();
  });
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getClipboardHistory() = saved;
}

}  // namespace
}  // namespace device_ops_test
