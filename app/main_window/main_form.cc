/*
 * Builds the main window, connects its controls to events and takes it down again. open() creates
 * the form; InitWindow looks up controls, keeps their pointers in members and calls the attach
 * functions, which need those pointers already set. Control handlers and event-bus subscriptions
 * work on the UI thread, while service replies arrive on HTTP threads and have to be posted across
 * before they touch a window. Shared user data is reached under UserManager's lock. Closing runs
 * OnClose, which stops the controllers and removes the browsers, and the destructor then ends the
 * program's loop.
 */
#include "app/main_window/main_form.h"

#include <utility>

#include "app/backend/analytics_reporter.h"
#include "app/backend/http_image.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "app/session/pad_base.h"
#include "app/ui/card_order.h"
#include "app/ui/msgbox.h"
#include "app/ui/tile_box_list.h"
#include "app/ui/window_class_names.h"
#include "platform/web/cef_control.h"
#include "platform/web/cef_manager.h"
#include "platform/win/instance.h"

namespace {

constexpr wchar_t kTipsTitle[] = L"系统提示";
constexpr wchar_t kSyncRunningToast[] = L"正在同步操作中，请先关闭同步操作";
constexpr int kToastMs = 2000;
constexpr wchar_t kStsTokenPath[] = L"/vantorix/api/padManage/getStsToken?supplierType=5";

// Gives null when the name is missing from the layout and also when the control has another type,
// so callers must test the result.
template <typename T>
T* FindAs(ui::Window* window, const wchar_t* name) {
  return dynamic_cast<T*>(window->FindControl(std::wstring(name)));
}

// The common error box: one "STRING_OK" button, no callback.
void ShowErrorBox(HWND owner, const std::wstring& text) {
  nim_comp::ShowMsgBox(owner, nullptr, text, false, kTipsTitle, false, L"STRING_OK", true, L"", false);
}

StorageManager& Settings() { return StorageManager::getInstance(); }

}  // namespace

ScreenFit computeScreenFit(int width, int height, int scalePercent) {
  ScreenFit fit;
  // A scale of zero would divide by zero and a negative one would turn the sizes negative, so both
  // count as 100 %.
  if (scalePercent <= 0) scalePercent = 100;
  // Whole 96-dpi units, truncated: integer arithmetic keeps 1920 at 150 %
  // exactly 1280.
  fit.logicalWidth = static_cast<int>(static_cast<int64_t>(width) * 100 / scalePercent);
  fit.logicalHeight = static_cast<int>(static_cast<int64_t>(height) * 100 / scalePercent);
  // These limits are in physical pixels. A 1440 x 900 monitor at 100 % meets the width limit, so
  // it goes full screen with notEnoughRoom false; that flag marks larger monitors whose scale
  // leaves too few logical units.
  const bool smallScreen = width <= 1440 || height <= 800;
  const bool smallLogical = fit.logicalWidth < MainForm::kNeedWidth || fit.logicalHeight < MainForm::kNeedHeight;
  fit.fullScreen = smallScreen || smallLogical;
  fit.notEnoughRoom = !smallScreen && smallLogical;
  return fit;
}

MainForm::MainForm() {
  sortType = Settings().getIntegerForKey("sort_type", 0);
  // The program ends with this window; its controls hold nothing of their
  // own to end (controllers, sessions and pages are stopped in OnClose).
  LeaveTreeAtEnd();
}

MainForm::~MainForm() {
  // Replies and timers call back on worker threads and go on into further
  // requests there; none may still be inside this form once it goes.
  if (!RetireWeakFlag()) LogWarn("MainForm: a worker callback was still running at close");
  refreshTimerFlag.CancelAndWait();
  tileRefreshFlag.CancelAndWait();
  for (const EventSubscription& subscription : subscriptions) removeEventSubscription(subscription);
  subscriptions.clear();
  // Ends the program's loop; repeated requests count once.
  nim_comp::CefManager::GetInstance()->PostQuitMessage(0);
}

MainForm* MainForm::open() {
  auto* form = new MainForm();
  if (!form->Create(nullptr, kClassName, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0, false)) {
    delete form;
    LogError("MainForm::open the main window could not be created");
    return nullptr;
  }
  // A window that went full screen keeps the work area.
  if (!form->IsMaximized()) form->CenterWindow();
  form->ShowWindow(true, true);
  form->ActiveWindow();
  return form;
}

void MainForm::fitToScreen() {
  ui::UiRect monitor = ui::GetWindowHost()->GetMonitorRect(ui::UiRect());
  ScreenFit fit = computeScreenFit(monitor.GetWidth(), monitor.GetHeight(), ui::DpiManager::GetInstance()->GetScale());
  if (fit.notEnoughRoom) {
    LogInfo("工作区空间不足 ({}x{})，窗口需要 {}x{}，将使用全屏模式", fit.logicalWidth, fit.logicalHeight, kNeedWidth,
            kNeedHeight);
  }
  if (fit.fullScreen) {
    Maximize();
    LogInfo("窗口已设置为全屏模式");
  } else {
    LogInfo("屏幕空间充足，按默认尺寸显示");
  }
}

void MainForm::InitWindow() {
  // 1. Icon, title, screen fit, the device-list tab.
  SetIcon(kIconResource);
  SetText(L"Vantorix");
  watchDesktop();
  fitToScreen();
  // The lock covers just the view-state reset and a copy of the user record. The labels and
  // avatars below are filled from that copy, so no control is touched while the lock is held.
  UserInfo user;
  {
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getViewState().deviceBarMode = 0;
    user = UserManager::getInstance().getUserInfo();
  }

  // 3. Controls, in the order of their lookups.
  tabbox_list = FindAs<ui::TabBox>(this, L"tabbox_list");
  tabbox_main = FindAs<ui::TabBox>(this, L"tabbox_main");
  if (tabbox_list) tabbox_list->SelectItem(0);
  if (tabbox_main) tabbox_main->SelectItem(0);
  box_renewal = FindAs<ui::Box>(this, L"box_renewal");
  if (box_renewal) box_renewal->SetVisible(false);
  attachExpiryReminder();
  tilebox_main = FindAs<ui::TileBoxList>(this, L"tilebox_main");
  cef_control = FindAs<nim_comp::CefControlBase>(this, L"cef_control");
  cef_control_cloud = FindAs<nim_comp::CefControlBase>(this, L"cef_control_cloud");
  cef_control_activation = FindAs<nim_comp::CefControlBase>(this, L"cef_control_activation");
  if (cef_control_cloud) {
    cef_control_cloud->LoadEngineAhead();
    // The address is handed over before a browser exists. The delayed task starts making one after
    // kCloudBrowserLatestMs, unless the user opens the cloud space first and the select handler
    // makes it at once.
    cef_control_cloud->LoadURLWhenCreated(pageUrl("cloudSpace/index&parameter="));
    scheduleCloudSpaceBrowser(kCloudBrowserLatestMs);
  }
  // The kit keeps the functions until each view's browser exists, and no
  // page can call before that.
  registerPageBridge();
  listbox_all = FindAs<ui::ListBox>(this, L"listbox_all");
  listbox_authorize = FindAs<ui::ListBox>(this, L"listbox_authorize");
  padcode_tree = FindAs<ui::TreeView>(this, L"padcode_tree");
  tabbox_result = FindAs<ui::TabBox>(this, L"tabbox_result");
  if (tabbox_result) tabbox_result->SelectItem(0);
  if (auto* avatar = FindAs<ui::HttpImage>(this, L"image_main_avatar"); avatar && !user.userImg.empty())
    avatar->SetUrl(utf8ToWide(user.userImg));
  if (auto* name = FindControl(std::wstring(L"label_main_name"))) name->SetUTF8Text(user.nickName);
  if (auto* coupons = FindControl(std::wstring(L"btn_coupon_num")))
    coupons->SetText(L"优惠券：" + std::to_wstring(user.couponNumber));
  if (auto* balance = FindControl(std::wstring(L"btn_bean_num")))
    balance->SetText(std::to_wstring(user.accountBalance));
  btn_cloud = FindAs<ui::CheckBox>(this, L"btn_cloud");
  btn_add = FindAs<ui::CheckBox>(this, L"btn_add");
  btn_space = FindAs<ui::CheckBox>(this, L"btn_space");
  btn_activation = FindAs<ui::CheckBox>(this, L"btn_activation");
  attachNavigation();
  if (auto* avatar = FindAs<ui::HttpImage>(this, L"image_setting_avatar"); avatar && !user.userImg.empty())
    avatar->SetUrl(utf8ToWide(user.userImg));
  if (auto* name = FindControl(std::wstring(L"label_setting_name"))) name->SetUTF8Text(user.nickName);
  if (auto* phone = FindControl(std::wstring(L"label_setting_phone")))
    phone->SetText(maskText(utf8ToWide(user.mobilePhone)));
  rich_search_name = FindAs<ui::RichEdit>(this, L"rich_search_name");
  btn_clear_search = FindAs<ui::Button>(this, L"btn_clear_search");
  rich_batch_search_name = FindAs<ui::RichEdit>(this, L"rich_batch_search_name");
  // One name or id a line: each typed line shows as a line, from the top.
  if (ui::RichEdit* names = rich_batch_search_name)
    names->SetTextStyle(names->GetTextStyle() & ~(ui::DT_SINGLELINE | ui::DT_VCENTER));
  btn_goto_batch_search = FindAs<ui::Button>(this, L"btn_goto_batch_search");
  btn_filter = FindAs<ui::Button>(this, L"btn_filter");
  chk_all = FindAs<ui::CheckBox>(this, L"chk_all");
  chk_counter_election = FindAs<ui::CheckBox>(this, L"chk_counter_election");
  chk_sync = FindAs<ui::CheckBox>(this, L"chk_sync");
  btn_view = FindAs<ui::Button>(this, L"btn_view");
  attachCardArea();
  attachDeviceLists();
  attachGroupTree();
  if (auto* close = FindControl(std::wstring(L"btn_main_close"))) {
    close->AttachClick([this](ui::EventArgs*) {
      onMainCloseClick();
      return true;
    });
  }
  attachPageOpeners();
  attachBatchMenus();
  initSettingsPage();
  initSideBarEditor();
  if (auto* minimize = FindControl(std::wstring(L"minbtn"))) {
    minimize->AttachClick([this](ui::EventArgs*) {
      Minimize();
      return true;
    });
  }

  // 5. Start-up requests, then 6. the repeated phone-list refresh.
  reqStartupConfig();
  startRefreshTimer();

  // 7. Event-bus subscriptions, in the order of the table.
  subscribeOnUi<>(EVENT_EXIT_LOGIN, [this] {
    // Reset before restarting, because restartProcess launches the new copy while this one still
    // runs; cleared later, the new copy could read the old token first.
    Settings().setIntegerForKey("autoLogin", 0);
    Settings().setStringForKey("token", "");
    restartProcess();
  });
  subscribeOnUi<std::wstring>(EVENT_TOKEN_EXPIRE, [this](const std::wstring&) { showSessionExpiredBox(); });
  subscribeOnUi<>(EVENT_APP_EXIT, [this] { Close(1); });
  subscribeOnUi<std::wstring>(EVENT_NETWORK_ERROR, [this](const std::wstring& text) { showNetworkErrorBox(text); });
  subscribeOnUi<std::wstring>(EVENT_NETWORK_RECOVERED, [this](const std::wstring&) { takeBackNetworkErrorBox(); });
  // Unlike the exit-login handler, this leaves autoLogin and the token as stored.
  subscribeOnUi<>(EVENT_SWITCH_ACCOUNTS, [this] { restartProcess(); });
  // Posted by reply callbacks on the HTTP threads: the registry walk and
  // the phone records are the UI thread's.
  subscribeOnUi<>(EVENT_CLOSE_SELECTED_PAD, [this] { closeSelectedPadWindows(); });
  subscribeOnUi<>(EVENT_SELECT_ITEM, [this] { refreshSelectionState(); });
  attachSync();
  subscribePageEvents();
  attachRefreshTriggers();

  // Last: the status texts of the cards; the cards show them once they land.
  reqCvmStatusConfig();
}

void MainForm::attachExpiryReminder() {
  auto* remind = FindControl(std::wstring(L"btn_expire_remind"));
  auto* popup = FindControl(std::wstring(L"box_expire_remind_popup"));
  auto* count = FindControl(std::wstring(L"label_expire_count"));
  if (remind) remind->SetVisible(false);
  if (remind && popup && count) {
    remind->AttachClick([this, remind, popup, count](ui::EventArgs*) {
      remind->SetVisible(false);
      // At least 1 is shown, so a click that comes after expiringCount has dropped to 0 does not
      // open a popup saying "0".
      count->SetText(std::to_wstring(std::max(expiringCount, 1)));
      popup->SetVisible(true);
      return true;
    });
  }
  if (!remind || !popup) return;
  if (auto* close = FindControl(std::wstring(L"btn_expire_popup_close"))) {
    close->AttachClick([this, remind, popup](ui::EventArgs*) {
      expiryReminderDismissed = true;
      popup->SetVisible(false);
      // The reminder button returns while something is still expiring, so the popup can be opened
      // again; with a count of 0 it stays hidden.
      remind->SetVisible(expiringCount > 0);
      NeedUpdate();
      return true;
    });
  }
}

ui::CheckBox* MainForm::navOption(int index) const {
  switch (index) {
    case 0:
      return btn_cloud;
    case 1:
      return btn_add;
    case 2:
      return btn_space;
    case 3:
      return btn_activation;
    default:
      return nullptr;
  }
}

void MainForm::attachNavigation() {
  // Clicking the selected option again unselects it: select it again, so
  // the navigation never ends with no option.
  for (int i = 0; i < kNavCount; ++i) {
    if (ui::CheckBox* option = navOption(i)) {
      // The index is captured by value because the handler outlives the loop. selectNavOption
      // changes the states silently, so this handler does not set itself off again.
      option->AttachUnSelect([this, i](ui::EventArgs*) {
        selectNavOption(i);
        return true;
      });
    }
  }
  if (btn_space) {
    btn_space->AttachSelect([this](ui::EventArgs*) {
      // The click has already selected the option by now; refuseNavDuringSync takes that back, and
      // neither the analytics event nor the page change follows.
      if (refuseNavDuringSync(2)) return true;
      reportAnalyticsEvent("PC_CLICK_SIDE_NAV_CLOUD_SPACE");
      selectNavOption(2);
      if (tabbox_main) tabbox_main->SelectItem(2);
      if (cef_control_cloud) {
        // Shown before its browser was made: the page loads now, fresh.
        cef_control_cloud->CreateBrowserNow();
        cef_control_cloud->CallJSFunction(L"onCloudSpaceRefresh()", L"", nullptr, L"");
      }
      return true;
    });
  }
  if (auto* avatar = FindControl(std::wstring(L"btnbox_avatar"))) {
    avatar->AttachClick([this](ui::EventArgs*) {
      // The avatar is no navigation option, so there is no selection to take back here. Index 4
      // below matches no option either (navOption gives null for it), which clears the whole
      // navigation while tab 4 is shown.
      if (checkSyncRunning()) return true;
      selectNavOption(4);
      showCloseChoiceText();
      if (tabbox_main) tabbox_main->SelectItem(4);
      reqCheckUpdateInfo();
      return true;
    });
  }
}

void MainForm::scheduleCloudSpaceBrowser(int64_t delayMs) {
  // The task may come due after the form is gone, and the weak callback then drops it. Between
  // OnClose and destruction the pointer is already null, which the inner test catches.
  nbase::ThreadManager::PostDelayedTask(kThreadUI, ToWeakCallback([this] {
                                          if (cef_control_cloud) cef_control_cloud->CreateBrowserInSteps();
                                        }),
                                        delayMs);
}

void MainForm::selectNavOption(int index) {
  for (int i = 0; i < kNavCount; ++i) {
    // False as the second argument suppresses the select and unselect events. Otherwise clearing
    // option 2 would run its unselect handler, which selects it again in the middle of this loop.
    if (ui::CheckBox* option = navOption(i)) option->Selected(i == index, false);
  }
}

bool MainForm::refuseNavDuringSync(int index) {
  if (!checkSyncRunning()) return false;
  if (ui::CheckBox* option = navOption(index)) option->Selected(false, false);
  return true;
}

bool MainForm::checkSyncRunning() {
  int state = 0;
  {
    auto lock = UserManager::getInstance().lock();
    state = UserManager::getInstance().getViewState().syncState;
  }
  // State 1 blocks; other values let the caller go on. The toast is part of the check, so a caller
  // just returns on true.
  if (state != 1) return false;
  nim_comp::Toast::ShowToast(kSyncRunningToast, kToastMs, GetHWND());
  return true;
}

// Takes over a form made with new. It is deleted here when its window cannot be created, so after
// false the caller's pointer must not be used again. The opener's name goes into the log line.
bool MainForm::openModal(ui::WindowImplBase* form, const wchar_t* className, bool layered, const char* opener) {
  if (!form->Create(GetHWND(), className, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX, 0, layered)) {
    LogError("{} the window could not be made", opener);
    delete form;
    return false;
  }
  form->CenterWindow();
  form->ShowModalFake(GetHWND());
  return true;
}

void MainForm::watchMenuClose(nim_comp::CMenuWnd* menu) {
  if (!menu) return;
  // A second menu may be current before the first reports its close. Comparing the pointers keeps
  // that late close from clearing the second menu's entry.
  menu->AttachWindowClose(ToWeakCallback([this, menu](ui::EventArgs*) {
    if (currentMenu == menu) currentMenu = nullptr;
    return true;
  }));
}

ui::Window* MainForm::findMenu(const wchar_t* title) {
  HWND hwnd = ui::FindWindow(L"MenuWnd", title);
  return hwnd ? ui::Window::FromHWND(hwnd) : nullptr;
}

// Adds the control's place inside the window to the window's place on the screen, then shifts left
// by 90 scaled units. Window left 100, control left 40 and width 60 at 100 % give 100 + 40 + 30 -
// 90 = 80.
ui::UiPoint MainForm::menuPointBelow(ui::Control* control) const {
  const ui::UiRect window = GetWindowRect();
  const ui::UiRect rect = control ? control->GetPos() : ui::UiRect();
  const int offset = ui::DpiManager::GetInstance()->GetScaledInt(90);
  return ui::UiPoint{window.left + rect.left + rect.GetWidth() / 2 - offset, window.top + rect.bottom};
}

// When app_exit is set, setting_exit holds the remembered choice: 0 ends the program, another
// value goes to the tray. Otherwise the box asks, and storeCloseChoice gets 1 or 0 to match; a
// result other than yes or no changes nothing.
void MainForm::onMainCloseClick() {
  if (Settings().getBoolForKey("app_exit", false)) {
    if (Settings().getIntegerForKey("setting_exit", 0) != 0) addTrayIcon();
    else exitApp();
    return;
  }
  nim_comp::ShowMsgBox(
      GetHWND(),
      ToWeakCallback([this](nim_comp::MsgBoxRet ret, bool notRemind) {
        if (ret == nim_comp::MB_YES) {
          storeCloseChoice(notRemind, 1);
          addTrayIcon();
        } else if (ret == nim_comp::MB_NO) {
          storeCloseChoice(notRemind, 0);
          exitApp();
        }
      }),
      L"是否退出Vantorix?", false, kTipsTitle, false, trayChoiceText(), false, L"退出程序", false, true);
}

void MainForm::exitApp() {
  // Cancelled without waiting; the destructor does the waiting. The window is closed by the
  // EVENT_APP_EXIT handler from InitWindow, not here.
  refreshTimerFlag.Cancel();
  EventBus<>::getInstance().postEvent(EVENT_APP_EXIT);
}

void MainForm::restartProcess() {
  LogInfo("MainForm::restartProcess");
  ShowWindow(false, false);
  if (!win::StartNewInstance()) {
    // Closing now would leave the user with no program at all.
    LogError("MainForm::restartProcess the new copy could not be started");
    ShowWindow(true, true);
    ShowErrorBox(GetHWND(), L"重启程序失败，请手动重新打开Vantorix");
    return;
  }
  Close(1);
}

void MainForm::reqStsToken() {
  // Taken before the request, because the failure callback runs on an HTTP thread when the form
  // may be gone. There, this is used just inside the posted closure, which the flag guards.
  std::weak_ptr<nbase::WeakFlag> flag = GetWeakFlag();
  HttpManager::GetInstance()->http_get_token(
      AppConfig::getInstance().getApiBaseUrl() + kStsTokenPath,
      [](const Json::Value& reply) {
        std::string token;
        // find takes the key as begin and end pointers, hence "data" + 4 for four letters and
        // "token" + 5 for five; a wrong length would look up another key. A missing key gives
        // null, and a reply without a usable token replaces the stored one with empty text.
        const Json::Value* data = reply.isObject() ? reply.find("data", "data" + 4) : nullptr;
        if (data && data->isObject()) {
          const Json::Value* value = data->find("token", "token" + 5);
          if (value && value->isString()) token = value->asString();
        }
        {
          auto lock = UserManager::getInstance().lock();
          UserManager::getInstance().getServiceConfig().brevixToken = token;
        }
        LogInfo("MainForm::reqStsToken token length={}", token.size());
      },
      [this, flag](int code, const std::wstring& message) {
        LogWarn("MainForm::reqStsToken failed code={}", code);
        nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<nbase::StdClosure>(
                                                      flag, [this, message] { ShowErrorBox(GetHWND(), message); }));
      },
      true);
}

void MainForm::showSessionExpiredBox() {
  nim_comp::ShowMsgBox(
      GetHWND(),
      ToWeakCallback([this](nim_comp::MsgBoxRet, bool) {
        // Runs whichever way the box is answered. If the new copy then cannot be started, this
        // window stays open with the stored login already cleared.
        Settings().setIntegerForKey("autoLogin", 0);
        Settings().setStringForKey("token", "");
        UserManager::getInstance().setTokenExpired(false);
        restartProcess();
      }),
      L"登录已失效，请重新登录", false, kTipsTitle, false, L"STRING_OK", true, L"", false, false);
}

void MainForm::showNetworkErrorBox(const std::wstring& text) {
  ShowLoadingTips(false);
  // Kept so that takeBackNetworkErrorBox can find the box by its text. A later error overwrites
  // it, so the latest text is the one matched.
  networkBoxText = text;
  // Closing the box lets the next dropped connection raise the event again,
  // whether or not the window is still there.
  nim_comp::ShowMsgBox(
      GetHWND(), [](nim_comp::MsgBoxRet, bool) { UserManager::getInstance().resetNetworkError(false); }, text, false,
      kTipsTitle, false, L"STRING_OK", true, L"", false);
}

void MainForm::takeBackNetworkErrorBox() {
  // Only the box's own text: the latch may also stand for a box of the
  // sign-in or account windows, which lower it themselves.
  if (networkBoxText.empty() || nim_comp::DismissMsgBoxes(GetHWND(), networkBoxText) == 0) return;
  LogInfo("MainForm: the service answers again, the network box is taken back");
  UserManager::getInstance().resetNetworkError(false);
}

void MainForm::closeSelectedPadWindows() {
  for (nim_comp::WindowEx* window : nim_comp::WindowsManager::GetInstance()->GetAllWindows()) {
    if (!window || !ui::IsWindow(window->GetHWND())) continue;
    const std::wstring cls = window->GetWindowClassName();
    if (cls != window_class::kPadFormBD && cls != L"PadFormVE" && cls != window_class::kPadForm) continue;
    int32_t id = 0;
    if (!ui::parseCardId(window->GetWindowId(), &id)) continue;
    bool selected = false;
    {
      auto lock = UserManager::getInstance().lock();
      auto& pads = UserManager::getInstance().getPadInfoMap();
      auto it = pads.find(id);
      // A phone missing from the map, or held there with a null record, counts as not selected.
      // The lock ends with this block, before the window is sent anything.
      selected = it != pads.end() && it->second && it->second->selected;
    }
    // Posted rather than sent, so the window handles its close from the message loop and not in
    // the middle of this walk.
    if (selected) window->PostMessage(WM_CLOSE);
  }
}

LRESULT MainForm::OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  LogInfo("MainForm::OnClose");
  // The base class closes this window last, because the steps before it still reach into its cards
  // and browser controls.
  nim_comp::WindowsManager::GetInstance()->DestroyAllWindows();
  ShowWindow(false, false);
  // Stopped outside the user-state lock: a controller may take it itself.
  std::vector<std::shared_ptr<PadBase>> controllers;
  {
    auto lock = UserManager::getInstance().lock();
    // Copied shared pointers keep the controllers alive through the loop below, even if the map
    // changes once the lock is released.
    for (const auto& [id, controller] : UserManager::getInstance().getPadControlMap())
      if (controller) controllers.push_back(controller);
  }
  // The cards go with the window: no controller may reach one afterwards.
  for (const auto& controller : controllers) {
    controller->stop2();
    controller->setPadCardItem(nullptr);
  }
  // Looping over the members' addresses clears the members themselves, so later code that tests
  // cef_control_cloud finds null. A control without a parent is not removed from anywhere and just
  // loses its pointer.
  for (nim_comp::CefControlBase** browser : {&cef_control, &cef_control_cloud, &cef_control_activation}) {
    if (*browser && (*browser)->GetParent()) (*browser)->GetParent()->Remove(*browser);
    *browser = nullptr;
  }
  return ui::WindowImplBase::OnClose(uMsg, wParam, lParam, bHandled);
}
