// The main window's own messages, sent to the window as the desktop would:
// the clipboard history, the hot key and the tray, the caption's maximise
// state, F5 and Enter.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/event_bus.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/main_window/main_form.h"
#include "app/main_window/tests/main_window_fixture.h"
#include "platform/kit/ui/win_api.h"

namespace {

using namespace std::chrono_literals;
using main_window_test::MainWindowTest;

constexpr char kListPath[] = "/vantorix/api/userEquipment/list";
constexpr char kUserInfoPath[] = "/vantorix/api/user/getUserInfo";
constexpr char kCommonConfigPath[] = "/vantorix/api/configure/getCommonConfig";

// The history as (text, locked) pairs, oldest first.
using Entries = std::vector<std::pair<std::string, bool>>;

Entries History() {
  auto lock = UserManager::getInstance().lock();
  Entries out;
  for (const auto& r : UserManager::getInstance().getClipboardHistory()) out.emplace_back(r->content, r->isLock);
  return out;
}

void SetHistory(const Entries& entries) {
  auto lock = UserManager::getInstance().lock();
  auto& history = UserManager::getInstance().getClipboardHistory();
  history.clear();
  for (const auto& [text, locked] : entries) {
    auto r = std::make_shared<RecordInfo>();
    r->content = text;
    r->isLock = locked;
    history.push_back(r);
  }
}

class MainFormTrayTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    SetHistory({});
    addedId = EventBus<std::wstring>::getInstance().addEvent(EVENT_CLIPBOARD_ADD,
                                                              [this](const std::wstring& text) { added.push_back(text); });
  }
  void TearDown() override {
    EventBus<std::wstring>::getInstance().removeEvent(EVENT_CLIPBOARD_ADD, addedId);
    SetHistory({});
    MainWindowTest::TearDown();
  }
  // A copy on the desktop: the clipboard's new text and the message.
  void Copy(MainForm* form, const std::wstring& text) {
    driver.Host().clipboard = text;
    form->SendMessage(WM_DRAWCLIPBOARD, 0, 0);
  }
  void SetSyncState(int state) {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getViewState().syncState = state;
  }

  int addedId = -1;
  std::vector<std::wstring> added;
};

TEST_F(MainFormTrayTest, CopiesEnterTheHistoryAsOneLineAndRollOverTheOldestUnlockedEntry) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    Copy(form, L"ab\r\ncd");
    EXPECT_EQ(History(), (Entries{{"ab  cd", false}}));
    EXPECT_EQ(added, std::vector<std::wstring>{L"ab  cd"});
    // Equal texts are not merged; an empty clipboard adds nothing.
    Copy(form, L"ab\r\ncd");
    Copy(form, L"");
    EXPECT_EQ(History(), (Entries{{"ab  cd", false}, {"ab  cd", false}}));
    EXPECT_EQ(added.size(), 2u);

    // Full, the two oldest locked: the third oldest goes, the copy comes last.
    Entries full;
    for (int i = 0; i < 10; ++i) full.emplace_back("t" + std::to_string(i), i < 2);
    SetHistory(full);
    added.clear();
    Copy(form, L"新的");
    Entries expected = full;
    expected.erase(expected.begin() + 2);
    expected.emplace_back("新的", false);
    EXPECT_EQ(History(), expected);
    EXPECT_EQ(added, std::vector<std::wstring>{L"新的"});

    // All ten locked: nothing changes and nothing is announced.
    for (auto& entry : full) entry.second = true;
    SetHistory(full);
    added.clear();
    Copy(form, L"dropped");
    EXPECT_EQ(History(), full);
    EXPECT_TRUE(added.empty());
  });
}

TEST_F(MainFormTrayTest, TheHotKeyAndTheTrayClickTakeTheWindowToTheTrayAndBack) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    // No status area here: in the tray means minimised, not hidden.
    auto inTray = [&] { return form->inTray && form->IsMinimized(); };
    auto shown = [&] { return !form->inTray && form->IsWindowVisible() && !form->IsMinimized(); };
    EXPECT_EQ(form->SendMessage(WM_HOTKEY, MainForm::kHotKeyId, 0), 0);
    EXPECT_TRUE(inTray());
    form->SendMessage(WM_HOTKEY, MainForm::kHotKeyId, 0);
    EXPECT_TRUE(shown());
    EXPECT_TRUE(form->IsActive());

    // A left click on the icon brings it back; the next hot key hides it at once.
    form->SendMessage(WM_HOTKEY, MainForm::kHotKeyId, 0);
    ASSERT_TRUE(inTray());
    EXPECT_EQ(form->SendMessage(MainForm::kTrayMessage, 0, WM_LBUTTONDOWN), 0);
    EXPECT_TRUE(shown());
    form->SendMessage(WM_HOTKEY, MainForm::kHotKeyId, 0);
    EXPECT_TRUE(inTray());
    // Other mouse messages of the icon do nothing.
    form->SendMessage(MainForm::kTrayMessage, 0, WM_MOUSEMOVE);
    EXPECT_TRUE(inTray());
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"TrayMenuWnd").empty());

    // The right button opens the menu (one at a time); its first entry
    // brings the window back.
    form->SendMessage(MainForm::kTrayMessage, 0, WM_RBUTTONDOWN);
    form->SendMessage(MainForm::kTrayMessage, 0, WM_RBUTTONDOWN);
    ASSERT_EQ(ui::TestDriver::FindWindows(L"TrayMenuWnd").size(), 1u);
    ASSERT_TRUE(driver.ChooseMenuItem("menu_tray_show"));
    driver.RunPending();
    EXPECT_TRUE(shown());
    EXPECT_TRUE(ui::TestDriver::FindWindows(L"TrayMenuWnd").empty());
  });
}

TEST_F(MainFormTrayTest, AWindowHiddenInTheTrayIsShownWhenTheTrayGoesAndOnlyThen) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    // Hidden for some other reason (a restart under way): no tray holds it.
    form->ShowWindow(false, false);
    form->onStatusAreaChange(false);
    EXPECT_FALSE(form->IsWindowVisible());

    // Hidden in a tray (as a status area takes it; there is none here).
    form->ShowWindow(true, true);
    form->inTray = true;
    form->ShowWindow(false, false);
    ASSERT_FALSE(form->IsActive());
    // A tray that comes (back) only brings the icon.
    form->onStatusAreaChange(true);
    EXPECT_FALSE(form->IsWindowVisible());
    // The tray goes: the window is shown where it was, without taking the
    // keyboard, and still counts as in the tray (the icon stays for the
    // next tray).
    form->onStatusAreaChange(false);
    EXPECT_TRUE(form->IsWindowVisible());
    EXPECT_FALSE(form->IsMinimized());
    EXPECT_FALSE(form->IsActive());
    EXPECT_TRUE(form->inTray);
    // In view although in the tray: the hot key takes it out of sight
    // (minimised here, with no status area), then brings it back.
    form->SendMessage(WM_HOTKEY, MainForm::kHotKeyId, 0);
    EXPECT_TRUE(form->inTray && form->IsMinimized());
    form->SendMessage(WM_HOTKEY, MainForm::kHotKeyId, 0);
    EXPECT_TRUE(!form->inTray && form->IsWindowVisible() && !form->IsMinimized() && form->IsActive());
  });
}

TEST_F(MainFormTrayTest, TheTrayMenusExitClosesTheWindowWithoutTheQuestion) {
  Run([&] {
    ASSERT_FALSE(Settings().getBoolForKey("app_exit", false));
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    const HWND hwnd = form->GetHWND();
    form->SendMessage(WM_HOTKEY, MainForm::kHotKeyId, 0);
    form->SendMessage(MainForm::kTrayMessage, 0, WM_RBUTTONDOWN);
    ASSERT_TRUE(driver.ChooseMenuItem("menu_tray_exit"));
    EXPECT_TRUE(PumpUntil([&] { return !ui::IsWindow(hwnd); }));
    EXPECT_TRUE(MessageBoxes().empty());
    EXPECT_EQ(browserQuits, 1);
  });
}

TEST_F(MainFormTrayTest, F5ReloadsTheAccountConfigurationAndListUnlessASyncRuns) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    service.ClearRequests();
    SetSyncState(1);
    EXPECT_EQ(form->SendMessage(WM_KEYDOWN, VK_F5, 0), 1);
    EXPECT_EQ(ToastTexts(), std::vector<std::wstring>{L"正在同步操作中，请先关闭同步操作"});
    EXPECT_EQ(form->FindControl(std::wstring(ui::kLoadingTipsName)), nullptr);
    SetSyncState(0);

    EXPECT_EQ(form->SendMessage(WM_KEYDOWN, VK_F5, 0), 0);
    EXPECT_NE(form->FindControl(std::wstring(ui::kLoadingTipsName)), nullptr);
    EXPECT_TRUE(service.WaitForRequests(1, 30s, kUserInfoPath));
    EXPECT_TRUE(service.WaitForRequests(1, 30s, kCommonConfigPath));
    EXPECT_TRUE(service.WaitForRequests(1, 30s, kListPath));
    SettleRefresh(form);
    // Only the one F5 reached the service: the guarded one sent nothing.
    EXPECT_EQ(service.RequestCount(kUserInfoPath), 1u);
    EXPECT_EQ(service.RequestCount(kListPath), 1u);
  });
}

TEST_F(MainFormTrayTest, TheCaptionSwapsItsButtonsWithTheMaximiseState) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    ui::Control* maximize = driver.Find(form, "maxbtn");
    ui::Control* restore = driver.Find(form, "restorebtn");
    ASSERT_TRUE(maximize && restore);
    EXPECT_FALSE(form->IsMaximized());
    EXPECT_TRUE(driver.Visible(maximize));
    EXPECT_FALSE(driver.Visible(restore));

    // The maximise button, then a double click on the caption restores.
    driver.Click(maximize);
    EXPECT_TRUE(form->IsMaximized());
    EXPECT_TRUE(form->wasMaximized);
    EXPECT_FALSE(driver.Visible(maximize));
    EXPECT_TRUE(driver.Visible(restore));
    EXPECT_EQ(form->SendMessage(WM_NCLBUTTONDBLCLK, HTCAPTION, 0), 0);
    EXPECT_FALSE(form->IsMaximized());
    EXPECT_TRUE(driver.Visible(maximize));
    EXPECT_FALSE(driver.Visible(restore));
    form->SendMessage(WM_NCLBUTTONDBLCLK, HTCAPTION, 0);
    EXPECT_TRUE(form->IsMaximized());
    EXPECT_TRUE(driver.Visible(restore));

    // Dragging the caption of a window maximised by the user restores it
    // first; once only.
    form->SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    ASSERT_TRUE(form->wasMaximized);
    form->SendMessage(WM_ENTERSIZEMOVE, 0, 0);
    EXPECT_FALSE(form->IsMaximized());
    EXPECT_FALSE(form->wasMaximized);
    EXPECT_TRUE(driver.Visible(maximize));
    form->SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    form->SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_FALSE(form->wasMaximized);
    // Back from the task bar it is still maximised, and says so.
    form->Restore();
    EXPECT_TRUE(form->IsMaximized());
    EXPECT_TRUE(driver.Visible(restore));
    EXPECT_FALSE(driver.Visible(maximize));
    form->SendMessage(WM_ENTERSIZEMOVE, 0, 0);
    EXPECT_TRUE(form->IsMaximized());

    // A skin without one of the two buttons: the double click does nothing.
    restore->GetParent()->Remove(restore);
    form->SendMessage(WM_NCLBUTTONDBLCLK, HTCAPTION, 0);
    EXPECT_TRUE(form->IsMaximized());
  });
}

}  // namespace
