// Synchronised operation from the main window: the checks before switching
// on, the questions, the start tasks on their worker threads, switching off
// with the streams back to preview and the ticked phones' windows closed.
// Controllers are recording ones; phone windows are stand-ins.
#include <algorithm>
#include <string>
#include <vector>

#include "app/backend/analytics_reporter.h"
#include "app/core/event_bus.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/main_window/tests/main_window_fixture.h"
#include "platform/kit/nbase/framework_thread.h"
#include "testing/session_doubles/session_doubles.h"

namespace main_window_test {
namespace {

using vxtest::RecordingPad;

constexpr wchar_t kQuestionOn[] = L"开启同步操作，则操作任意一台云手机的同时可同步操作至其它勾选的云手机";
constexpr wchar_t kQuestionOff[] = L"是否要关闭同步操作模式";

struct Phone {
  int32_t id;
  std::string supplier = "1";
  bool selected = true;
  int32_t status = 1;
  int32_t cvmStatus = 100;
  bool visible = true;
};

class SyncTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    AnalyticsReporter::setRecordingHook(
        [this](const std::string& id, const AnalyticsReporter::Params&) { events.push_back(id); });
    closeSync = EventBus<int>::getInstance().addEvent(EVENT_CLOSE_SYNC, [this](int id) {
      std::lock_guard<std::mutex> lock(closedMutex);
      closed.push_back(id);
    });
  }
  void TearDown() override {
    EventBus<int>::getInstance().removeEvent(EVENT_CLOSE_SYNC, closeSync);
    AnalyticsReporter::setRecordingHook(nullptr);
    {
      auto lock = UserManager::getInstance().lock();
      auto& users = UserManager::getInstance();
      users.getSelectedPadList().clear();
      users.getVisiblePadList().clear();
      users.getViewState() = ViewState{};
    }
    MainWindowTest::TearDown();
  }

  // Records, controllers, the phone list and the visible list afresh.
  void SetPhones(const std::vector<Phone>& phones) {
    auto lock = UserManager::getInstance().lock();
    auto& users = UserManager::getInstance();
    users.getPadInfoMap().clear();
    users.getPadControlMap().clear();
    users.getSelectedPadList().clear();
    users.getVisiblePadList().clear();
    for (const Phone& p : phones) {
      auto pad = AddPad(p.id, p.selected, p.supplier);
      pad->status = p.status;
      pad->cvmStatus = p.cvmStatus;
      if (p.id != 0) users.getPadControlMap()[p.id] = std::make_shared<RecordingPad>();
      users.getSelectedPadList().push_back(p.id);
      if (p.visible) users.getVisiblePadList().push_back(p.id);
    }
  }
  static std::vector<Phone> Ticked(int n, const std::string& supplier = "1") {
    std::vector<Phone> phones;
    for (int i = 1; i <= n; ++i) phones.push_back(Phone{i, supplier});
    return phones;
  }
  static std::shared_ptr<RecordingPad> Controller(int32_t id) {
    auto lock = UserManager::getInstance().lock();
    auto& controllers = UserManager::getInstance().getPadControlMap();
    auto it = controllers.find(id);
    return it == controllers.end() ? nullptr : std::dynamic_pointer_cast<RecordingPad>(it->second);
  }
  static ViewState View() {
    auto lock = UserManager::getInstance().lock();
    return UserManager::getInstance().getViewState();
  }
  // The open message box with this text (answered by the test), or null.
  ui::Window* Box(const std::wstring& text) {
    for (ui::Window* box : MessageBoxes())
      if (driver.Text(driver.Find(box, "content")) == wideToUtf8(text)) return box;
    return nullptr;
  }
  void CloseBoxes() {
    for (ui::Window* box : MessageBoxes()) ClickInBox(box, "closebtn");
  }
  void Answer(const std::wstring& question, bool yes, bool remember = false) {
    ui::Window* box = Box(question);
    ASSERT_NE(box, nullptr) << wideToUtf8(question);
    if (remember) driver.Click(driver.Find(box, "chk_not_tips"));
    ClickInBox(box, yes ? "btn_yes" : "btn_no");
  }
  void CheckSync(MainForm* form, bool on) {
    form->chk_sync->Selected(on, true);
    driver.RunPending();
  }
  // Waits until each listed controller has been called `name` once.
  static bool EachCalled(const std::vector<int32_t>& ids, const std::string& name) {
    for (int32_t id : ids)
      if (!Controller(id)->waitFor(name, 1)) return false;
    return true;
  }

  std::vector<std::string> events;
  std::mutex closedMutex;
  std::vector<int> closed;
  int closeSync = 0;
};

TEST_F(SyncTest, RefusalsLeaveItOffWithTheBoxUnticked) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    std::vector<Phone> five01 = Ticked(501);
    struct Case {
      const char* what;
      std::vector<Phone> phones;
      std::wstring toast;    // expected toast, or empty
      std::wstring box{};    // expected message box, or empty
      bool filter = false;   // the sync filter dialog opens
      const wchar_t* openWindow = nullptr;
    };
    const Case cases[] = {
        {"a supplier-1 window is open", Ticked(3), L"", L"云机播放窗口已打开，请先关闭后同步操作", false, L"PadFormBD"},
        {"a supplier-5 window is open", Ticked(3, "5"), L"", L"云机播放窗口已打开，请先关闭后同步操作", false, L"PadForm"},
        {"two supplier types open the dialog before the state checks",
         {{1, "1"}, {2, "5", true, 2}, {3, "1", true, 1, 112}},
         L"",
         L"",
         true},
        {"a running phone whose instance does not run", {{1}, {2}, {3, "1", true, 1, 112}},
         L"选择的设备包含异常状态设备，请更改选择设备后重试"},
        {"a phone whose billing stopped", {{1}, {2, "1", true, 2, 100}}, L"选择的设备包含停止计费设备，请更改选择设备后重试"},
        {"a third supplier type only", Ticked(3, "2"), L"您还未选择云机，请先选择设备后重试"},
        {"a single ticked phone", {{1}, {2, "1", false}}, L"请选择2台或以上的云机进行同步操作"},
        {"the placeholder and a phone filtered out of the list do not count",
         {{1}, {0, "1"}, {2, "1", true, 1, 100, false}},
         L"请选择2台或以上的云机进行同步操作"},
        {"501 ticked phones", five01, L"同步操作支持最大云机数量500"},
    };
    for (const Case& c : cases) {
      SetPhones(c.phones);
      StandInPadWindow* window = c.openWindow ? OpenPadWindow(c.openWindow, L"77") : nullptr;
      const size_t toasts = ToastTexts().size();
      events.clear();
      CheckSync(form, true);
      EXPECT_EQ(events, std::vector<std::string>{"PC_CLICK_CLOUD_MACHINE_SYNC_OPERATION_ENABLE"}) << c.what;
      EXPECT_FALSE(form->chk_sync->IsSelected()) << c.what;
      EXPECT_EQ(View().syncState, 0) << c.what;
      if (!c.toast.empty()) {
        ASSERT_EQ(ToastTexts().size(), toasts + 1) << c.what;
        EXPECT_EQ(ToastTexts().back(), c.toast) << c.what;
      } else {
        EXPECT_EQ(ToastTexts().size(), toasts) << c.what;
      }
      EXPECT_EQ(Box(c.box) != nullptr, !c.box.empty()) << c.what;
      EXPECT_EQ(Box(kQuestionOn), nullptr) << c.what;
      const auto dialogs = ui::TestDriver::FindWindows(L"SyncFilterForm");
      EXPECT_EQ(dialogs.size(), c.filter ? 1u : 0u) << c.what;
      for (ui::Window* dialog : dialogs) dialog->Close();
      CloseBoxes();
      if (window) window->Close();
      driver.RunPending();
    }
    // Exactly 500 may start: the question comes.
    SetPhones(Ticked(500));
    CheckSync(form, true);
    EXPECT_NE(Box(kQuestionOn), nullptr);
    CloseBoxes();
    EXPECT_FALSE(form->chk_sync->IsSelected());
    EXPECT_EQ(View().syncState, 0);
  });
}

TEST_F(SyncTest, SupplierOneStartsLargeStreamsOnTheTaskThreadsAndStopsBackToPreview) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    // Twelve ticked running phones, and three that stay as they are: not
    // ticked, billing stopped, banned (the last two are refused before
    // start, so they are not ticked here but listed).
    std::vector<Phone> phones = Ticked(12);
    phones.push_back(Phone{13, "1", false});
    SetPhones(phones);

    // "取消" leaves it off.
    CheckSync(form, true);
    Answer(kQuestionOn, false);
    EXPECT_FALSE(form->chk_sync->IsSelected());
    EXPECT_EQ(View().syncState, 0);

    // "确定" with the do-not-remind box: on.
    MainForm::resetSyncTaskCounterForTesting();
    CheckSync(form, true);
    Answer(kQuestionOn, true, true);
    EXPECT_TRUE(Settings().getBoolForKey("sync_start", false));
    EXPECT_TRUE(form->chk_sync->IsSelected());
    EXPECT_EQ(View().syncState, 1);
    EXPECT_EQ(View().syncSupplierType, "1");
    EXPECT_TRUE(View().syncLeaderPadCode.empty());
    EXPECT_FALSE(form->padcode_tree->IsMouseEnabled());
    std::vector<int32_t> started;
    for (int i = 1; i <= 12; ++i) started.push_back(i);
    ASSERT_TRUE(EachCalled(started, "switchToLargeFlow"));
    // Task k on thread {2,3,4,5,12,...,18}[k mod 11]: the first and the
    // twelfth on 2, the fifth on 12, the eleventh on 18.
    const std::pair<int32_t, int> threads[] = {{1, 2}, {2, 3}, {5, 12}, {11, 18}, {12, 2}};
    for (const auto& [id, thread] : threads)
      EXPECT_EQ(Controller(id)->calls("switchToLargeFlow").front().thread, thread) << id;
    EXPECT_EQ(Controller(13)->count("switchToLargeFlow"), 0u);
    // The cards of the visible phones were refreshed.
    for (int32_t id = 1; id <= 13; ++id) EXPECT_GE(Controller(id)->count("getPadCardItem"), 1u) << id;

    // While on, a guarded action is refused.
    EXPECT_TRUE(form->checkSyncRunning());

    // Windows: a ticked phone's and an unticked one's.
    StandInPadWindow* tickedWindow = OpenPadWindow(L"PadFormBD", L"3");
    StandInPadWindow* untickedWindow = OpenPadWindow(L"PadFormBD", L"13");
    ASSERT_TRUE(tickedWindow && untickedWindow);
    HWND tickedHwnd = tickedWindow->GetHWND(), untickedHwnd = untickedWindow->GetHWND();

    // Off: "取消" keeps it on.
    events.clear();
    CheckSync(form, false);
    EXPECT_EQ(events, std::vector<std::string>{"PC_CLICK_CLOUD_MACHINE_SYNC_OPERATION_DISABLE"});
    Answer(kQuestionOff, false);
    EXPECT_TRUE(form->chk_sync->IsSelected());
    EXPECT_EQ(View().syncState, 1);

    // "确定": every ticked running billable supplier-1 phone back to
    // preview ("window_colse_sysn" absent), no EVENT_CLOSE_SYNC, the ticked
    // phone's window destroyed, the other left.
    CheckSync(form, false);
    Answer(kQuestionOff, true);
    EXPECT_FALSE(form->chk_sync->IsSelected());
    EXPECT_TRUE(form->padcode_tree->IsMouseEnabled());
    EXPECT_EQ(View().syncState, 0);
    EXPECT_FALSE(ui::IsWindow(tickedHwnd));
    EXPECT_TRUE(ui::IsWindow(untickedHwnd));
    EXPECT_TRUE(PumpUntil([&] {
      for (int32_t id : started)
        if (Controller(id)->count("switchToPreview") == 0) return false;
      return true;
    }));
    driver.RunPending();
    EXPECT_EQ(Controller(13)->count("switchToPreview"), 0u);
    {
      std::lock_guard<std::mutex> lock(closedMutex);
      EXPECT_TRUE(closed.empty());
    }
    untickedWindow->Close();
    driver.RunPending();
  });
}

TEST_F(SyncTest, SwitchingOffWithWindowsLeftToEndSyncThemselves) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    Settings().setBoolForKey("sync_start", true);
    Settings().setBoolForKey("sync_stop", true);
    Settings().setIntegerForKey("window_colse_sysn", 0);
    SetPhones(Ticked(3));
    CheckSync(form, true);
    ASSERT_EQ(View().syncState, 1);
    ASSERT_TRUE(EachCalled({1, 2, 3}, "switchToLargeFlow"));
    // Phone 2's window still shows it when the restore runs.
    {
      auto lock = UserManager::getInstance().lock();
      UserManager::getInstance().getPadInfoMap()[2]->windowOpen = true;
    }
    // Off without a question (the remembered answer), by the event.
    EventBus<>::getInstance().postEvent(EVENT_STOP_SYNC);
    driver.RunPending();
    EXPECT_FALSE(form->chk_sync->IsSelected());
    EXPECT_EQ(View().syncState, 0);
    EXPECT_TRUE(PumpUntil([&] {
      std::lock_guard<std::mutex> lock(closedMutex);
      return !closed.empty();
    }));
    EXPECT_TRUE(EachCalled({1, 3}, "switchToPreview"));
    EXPECT_EQ(Controller(2)->count("switchToPreview"), 0u);
    std::lock_guard<std::mutex> lock(closedMutex);
    EXPECT_EQ(closed, std::vector<int>{2});
  });
}

TEST_F(SyncTest, SupplierFiveChangesNoStream) {
  Run([&] {
    MainForm* form = OpenMainForm();
    ASSERT_NE(form, nullptr);
    Settings().setBoolForKey("sync_start", true);
    Settings().setBoolForKey("sync_stop", true);
    SetPhones(Ticked(2, "5"));
    CheckSync(form, true);
    EXPECT_TRUE(form->chk_sync->IsSelected());
    EXPECT_EQ(View().syncState, 1);
    EXPECT_EQ(View().syncSupplierType, "5");
    // A second start while on changes nothing.
    form->startSync();
    EXPECT_EQ(View().syncState, 1);
    CheckSync(form, false);
    EXPECT_EQ(View().syncState, 0);
    driver.RunPending();
    for (int32_t id : {1, 2}) {
      EXPECT_EQ(Controller(id)->count("switchToLargeFlow"), 0u);
      EXPECT_EQ(Controller(id)->count("switchToPreview"), 0u);
    }
  });
}

}  // namespace
}  // namespace main_window_test
