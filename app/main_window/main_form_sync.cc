// Synchronised operation: "chk_sync" switches it on after checking the
// ticked phones, moves the ticked supplier-"1" phones to their large stream
// on worker threads and locks the group tree; switching off undoes that and
// closes the windows of the ticked phones. The phone windows do the
// repeating themselves; the main window only keeps the state.
//
// Threads: the handlers run on the UI thread. The start tasks and the
// restore task run on workers, bound weakly to the window: they take the
// user-state lock only to copy a record's fields and its controller, and
// call the controller once the lock is released. A phone without record
// or controller is left out.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/backend/analytics_reporter.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/storage_manager.h"
#include "app/core/user_manager.h"
#include "app/main_window/main_form.h"
#include "app/phone_window/sync_filter_form.h"
#include "app/session/pad_base.h"
#include "app/session/pad_card_base.h"
#include "app/ui/card_order.h"
#include "app/ui/msgbox.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/nbase/framework_thread.h"

namespace {

constexpr wchar_t kTipsTitle[] = L"系统提示";
constexpr int kToastMs = 2000;
constexpr int kFilterFormStyle = 0xCE0000;

std::atomic<uint64_t> g_syncTaskCounter{0};

// Running: the phone's instance runs (100, 101).
bool instanceRuns(int32_t cvmStatus) { return cvmStatus == 100 || cvmStatus == 101; }

// A phone whose stream synchronised operation moves: billing on, instance
// running, not the placeholder, ticked, supplier "1".
bool movesStream(const PadInfo& pad) {
  return pad.status != 2 && instanceRuns(pad.cvmStatus) && pad.equipmentId != 0 && pad.selected &&
         pad.supplierType == "1";
}

std::vector<int32_t> visibleList() {
  auto lock = UserManager::getInstance().lock();
  return UserManager::getInstance().getVisiblePadList();
}

void setSyncLeader(const std::string& padCode) {
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getViewState().syncLeaderPadCode = padCode;
}

}  // namespace

int MainForm::nextSyncTaskThread() {
  constexpr uint64_t n = sizeof kSyncTaskThreads / sizeof kSyncTaskThreads[0];
  return kSyncTaskThreads[g_syncTaskCounter.fetch_add(1) % n];
}

void MainForm::resetSyncTaskCounterForTesting() { g_syncTaskCounter.store(0); }

void MainForm::attachSync() {
  if (chk_sync) {
    chk_sync->AttachSelect([this](ui::EventArgs*) {
      onSyncChecked();
      return true;
    });
    chk_sync->AttachUnSelect([this](ui::EventArgs*) {
      onSyncUnchecked();
      return true;
    });
  }
  subscribeOnUi<>(EVENT_STOP_SYNC, [this] { stopSync(); });
}

void MainForm::setTreeMouseEnabled(bool enabled) {
  if (!padcode_tree) return;
  padcode_tree->SetMouseEnabled(enabled);
  padcode_tree->SetMouseChildEnabled(enabled);
}

void MainForm::onSyncChecked() {
  reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_SYNC_OPERATION_ENABLE");
  if (chk_sync) chk_sync->Selected(false, false);

  auto* windows = nim_comp::WindowsManager::GetInstance();
  if (windows->GetWindowCount(window_class::kPadForm) > 0 || windows->GetWindowCount(window_class::kPadFormBD) > 0) {
    nim_comp::ShowMsgBox(GetHWND(), nullptr, L"云机播放窗口已打开，请先关闭后同步操作", false, kTipsTitle, false,
                         L"STRING_OK", true, L"", false, false);
    return;
  }

  std::map<std::string, int> counts;
  int abnormal = 0, billingStopped = 0;
  {
    auto lock = UserManager::getInstance().lock();
    UserManager& users = UserManager::getInstance();
    const auto& pads = users.getPadInfoMap();
    for (int32_t id : users.getVisiblePadList()) {
      auto it = pads.find(id);
      if (it == pads.end() || !it->second) continue;
      const PadInfo& pad = *it->second;
      if (pad.equipmentId == 0 || !pad.selected) continue;
      ++counts[pad.supplierType];
      if (pad.status == 1 && !instanceRuns(pad.cvmStatus)) ++abnormal;
      else if (pad.status == 2) ++billingStopped;
    }
  }

  // Two kinds of phone cannot run together: the dialog lets the user keep
  // one kind in the list, and the user switches on again.
  if (counts.size() >= 2) {
    auto* form = new SyncFilterForm(counts);
    if (!form->Create(GetHWND(), window_class::kSyncFilterForm, kFilterFormStyle, 0, true, ui::UiRect())) {
      LogError("MainForm::onSyncChecked the sync filter dialog could not be made");
      delete form;
      return;
    }
    form->CenterWindow();
    form->ShowModalFake(GetHWND());
    return;
  }
  if (abnormal > 0) {
    nim_comp::Toast::ShowToast(L"选择的设备包含异常状态设备，请更改选择设备后重试", kToastMs, GetHWND());
    return;
  }
  if (billingStopped > 0) {
    nim_comp::Toast::ShowToast(L"选择的设备包含停止计费设备，请更改选择设备后重试", kToastMs, GetHWND());
    return;
  }
  std::string supplier;
  if (counts["1"] >= 1) supplier = "1";
  else if (counts["5"] >= 1) supplier = "5";
  if (supplier.empty()) {
    nim_comp::Toast::ShowToast(L"您还未选择云机，请先选择设备后重试", kToastMs, GetHWND());
    return;
  }
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getViewState().syncSupplierType = supplier;
  }
  const int n = counts[supplier];
  if (n < kSyncMinPhones) {
    nim_comp::Toast::ShowToast(L"请选择2台或以上的云机进行同步操作", kToastMs, GetHWND());
    return;
  }
  if (n > kSyncMaxPhones) {
    nim_comp::Toast::ShowToast(L"同步操作支持最大云机数量" + std::to_wstring(kSyncMaxPhones), kToastMs, GetHWND());
    return;
  }

  auto begin = [this] {
    ShowLoadingTips(true);
    setSyncLeader("");
    startSync();
  };
  if (StorageManager::getInstance().getBoolForKey("sync_start", false)) {
    begin();
    return;
  }
  nim_comp::ShowMsgBox(
      GetHWND(),
      ToWeakCallback([begin](nim_comp::MsgBoxRet ret, bool remember) {
        if (ret != nim_comp::MB_YES) return;
        StorageManager::getInstance().setBoolForKey("sync_start", remember);
        begin();
      }),
      L"开启同步操作，则操作任意一台云手机的同时可同步操作至其它勾选的云手机", false, kTipsTitle, false, L"确定",
      false, L"取消", false, true);
}

void MainForm::startSync() {
  LogInfo("MainForm startSync");
  std::string supplier;
  {
    auto lock = UserManager::getInstance().lock();
    ViewState& view = UserManager::getInstance().getViewState();
    if (view.syncState == 1) {
      supplier.clear();
    } else {
      supplier = view.syncSupplierType;
      view.syncState = 1;
    }
  }
  if (supplier.empty()) {
    ShowLoadingTips(false);
    return;
  }
  if (chk_sync) chk_sync->Selected(true, false);
  setTreeMouseEnabled(false);
  if (supplier == "1") {
    // The streams restart in parallel, one task per visible phone; each
    // task decides for its own phone when it runs.
    for (int32_t id : visibleList()) {
      nbase::ThreadManager::PostTask(nextSyncTaskThread(), ToWeakCallback([id] {
                                       std::shared_ptr<PadBase> controller;
                                       {
                                         auto lock = UserManager::getInstance().lock();
                                         UserManager& users = UserManager::getInstance();
                                         auto pad = users.getPadInfoMap().find(id);
                                         if (pad == users.getPadInfoMap().end() || !pad->second ||
                                             !movesStream(*pad->second))
                                           return;
                                         auto control = users.getPadControlMap().find(id);
                                         if (control != users.getPadControlMap().end()) controller = control->second;
                                       }
                                       if (controller) controller->switchToLargeFlow();
                                     }));
    }
    ShowLoadingTips(false);
    refreshSyncCards();
  } else {
    refreshSyncCards();
    ShowLoadingTips(false);
  }
}

void MainForm::onSyncUnchecked() {
  reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_SYNC_OPERATION_DISABLE");
  if (chk_sync) chk_sync->Selected(true, false);
  if (StorageManager::getInstance().getBoolForKey("sync_stop", false)) {
    stopSync();
    return;
  }
  nim_comp::ShowMsgBox(
      GetHWND(),
      ToWeakCallback([this](nim_comp::MsgBoxRet ret, bool remember) {
        if (ret != nim_comp::MB_YES) return;
        StorageManager::getInstance().setBoolForKey("sync_stop", remember);
        stopSync();
      }),
      L"是否要关闭同步操作模式", false, kTipsTitle, false, L"确定", false, L"取消", false, true);
}

void MainForm::stopSync() {
  LogInfo("MainForm stopSync");
  if (chk_sync) chk_sync->Selected(false, false);
  setTreeMouseEnabled(true);
  std::string supplier;
  {
    auto lock = UserManager::getInstance().lock();
    supplier = UserManager::getInstance().getViewState().syncSupplierType;
  }
  if (supplier == "1") restoreSyncStreams();
  {
    auto lock = UserManager::getInstance().lock();
    ViewState& view = UserManager::getInstance().getViewState();
    view.syncState = 0;
    view.syncLeaderPadCode.clear();
  }

  // The windows of ticked phones end as when the system closes them. They
  // are chosen first and destroyed after, as each destruction changes the
  // registry.
  std::vector<HWND> ticked;
  for (nim_comp::WindowEx* window : nim_comp::WindowsManager::GetInstance()->GetAllWindows()) {
    if (!window || !ui::IsWindow(window->GetHWND())) continue;
    const std::wstring cls = window->GetWindowClassName();
    if (cls != window_class::kPadFormBD && cls != window_class::kPadForm) continue;
    int32_t id = 0;
    if (!ui::parseCardId(window->GetWindowId(), &id)) continue;
    auto lock = UserManager::getInstance().lock();
    auto& pads = UserManager::getInstance().getPadInfoMap();
    auto it = pads.find(id);
    if (it != pads.end() && it->second && it->second->selected) ticked.push_back(window->GetHWND());
  }
  for (HWND hwnd : ticked)
    if (ui::IsWindow(hwnd)) ui::DestroyWindow(hwnd);

  refreshSyncCards();
}

void MainForm::restoreSyncStreams() {
  nbase::ThreadManager::PostTask(kThreadMisc, ToWeakCallback([list = visibleList()] {
    // Read when the task runs: after stopSync has destroyed the windows.
    const int closeSync = StorageManager::getInstance().getIntegerForKey("window_colse_sysn", 1);
    for (int32_t id : list) {
      std::shared_ptr<PadBase> controller;
      bool windowOpen = false;
      {
        auto lock = UserManager::getInstance().lock();
        UserManager& users = UserManager::getInstance();
        auto pad = users.getPadInfoMap().find(id);
        if (pad == users.getPadInfoMap().end() || !pad->second || !movesStream(*pad->second)) continue;
        windowOpen = pad->second->windowOpen;
        auto control = users.getPadControlMap().find(id);
        if (control != users.getPadControlMap().end()) controller = control->second;
      }
      if (closeSync != 0 || !windowOpen) {
        if (controller) controller->switchToPreview();
      } else {
        EventBus<int>::getInstance().postEvent(EVENT_CLOSE_SYNC, id);
      }
    }
  }));
}

void MainForm::refreshSyncCards() {
  std::vector<std::shared_ptr<PadBase>> controllers;
  {
    auto lock = UserManager::getInstance().lock();
    UserManager& users = UserManager::getInstance();
    const auto& visible = users.getVisiblePadList();
    const std::unordered_set<int32_t> shown(visible.begin(), visible.end());
    const auto& map = users.getPadControlMap();
    for (int32_t id : users.getSelectedPadList()) {
      if (!shown.count(id)) continue;
      auto control = map.find(id);
      if (control != map.end() && control->second) controllers.push_back(control->second);
    }
  }
  for (const auto& controller : controllers)
    if (PadCardBase* card = controller->getPadCardItem()) card->updateControls();
}
