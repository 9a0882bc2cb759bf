/*
 * Runs the context menu of one cloud phone, from asking the server which operations are allowed to
 * sending the chosen one. getOperateInfo fetches the permissions, the reply is parsed and posted
 * to the UI thread, and showMenu stores it before building the card menu. Entry handlers check the
 * phone's present state, ask the user where needed, and then call a req method; those that go
 * through post have the phone list reloaded on success. The phone comes from padInfo(), which may
 * be null, and is copied under the user-state lock before use. Callbacks that need the object are
 * bound weakly, so they lapse with it.
 */
#include "app/phone_list/menu_base.h"

#include <mutex>
#include <utility>

#include "app/backend/analytics_reporter.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/utils.h"
#include "app/device_ops/change_region_form.h"
#include "app/device_ops/rename_form.h"
#include "app/files/scheduled_reboot_form.h"
#include "app/phone_list/phone_list_clock.h"
#include "app/ui/msgbox.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/global.h"
#include "platform/kit/ui/widgets.h"

namespace {

constexpr DWORD kFormStyle = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;  // 0xCE0000
constexpr wchar_t kSystemTips[] = L"系统提示";

// Allocated once and not freed, as is the hook below, so both stay usable while other static
// objects are destroyed at exit.
std::mutex& hookMutex() {
  static auto* m = new std::mutex;
  return *m;
}
MenuBase::OpenerHook& openerHook() {
  static auto* hook = new MenuBase::OpenerHook;
  return *hook;
}

std::wstring apiUrl(const std::string& pathAndQuery) {
  return AppConfig::getInstance().getApiBaseUrl() + utf8ToWide(pathAndQuery);
}

// The open group submenu (a menu window titled "MenuWnd"), or null.
ui::Window* openGroupMenu() {
  // The submenu is found by window class and title rather than through a stored pointer, so there
  // is no pointer to go stale once the window closes.
  HWND hwnd = ui::FindWindow(L"MenuWnd", MenuBase::kGroupMenuTitle);
  return hwnd ? ui::Window::FromHWND(hwnd) : nullptr;
}

}  // namespace

// What the card menu's rules read of the phone and the user, taken once
// under the user-state lock.
struct MenuBase::MenuFacts {
  PadInfo pad;
  std::string shortId;
  // Both come from isAuthorizedToUser; viewOnly is the answer with its third argument true.
  // authorised steers single entries, while viewOnly hides a whole set of them.
  bool authorised = false;
  bool viewOnly = false;
};

MenuBase::MenuBase() = default;
MenuBase::~MenuBase() = default;

// A reply without the expected shape at some level gives an empty map, not an error. Fields of the
// wrong type fall back to false or an empty string: an entry with opType "changeConfig", canShow
// true and canClick 1 is kept, but cannot be clicked, because 1 is a number and not a bool. When
// an opType occurs twice, the later entry replaces the earlier.
OperateInfoMap MenuBase::parseOperateInfos(const Json::Value& reply) {
  OperateInfoMap map;
  if (!reply.isObject()) return map;
  const Json::Value& data = reply["data"];
  if (!data.isObject()) return map;
  const Json::Value& list = data["operateInfos"];
  if (!list.isArray()) return map;
  for (const Json::Value& e : list) {
    if (!e.isObject()) continue;
    OperateInfo info;
    info.opType = e["opType"].isString() ? e["opType"].asString() : std::string();
    info.canShow = e["canShow"].isBool() && e["canShow"].asBool();
    info.canClick = e["canClick"].isBool() && e["canClick"].asBool();
    info.opTip = e["opTip"].isString() ? e["opTip"].asString() : std::string();
    info.clickToast = e["clickToast"].isString() ? e["clickToast"].asString() : std::string();
    // std::move is just a cast, so the key is still read from an intact info; its strings are
    // moved out by the assignment that follows.
    map[info.opType] = std::move(info);
  }
  return map;
}

void MenuBase::getOperateInfo(int32_t equipmentId) {
  // Returns at once; the menu opens later, from the reply. If the object ends before that, neither
  // callback runs.
  HttpManager::GetInstance()->http_get_token(
      apiUrl(std::string(kOperateInfoPath) + "?equipmentId=" + std::to_string(equipmentId)),
      ToWeakCallback([this](const Json::Value& reply) { onOperateInfo(reply); }),
      ToWeakCallback([this](int code, const std::wstring& message) { onOperateInfoFailed(code, message); }));
}

void MenuBase::onOperateInfo(const Json::Value& reply) {
  // Parsed here into a map of its own; the UI thread swaps it in just before
  // the menu reads it, so no map is written while a menu reads one.
  OperateInfoMap infos = parseOperateInfos(reply);
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, infos = std::move(infos)] { showMenu(infos); }));
}

void MenuBase::onOperateInfoFailed(int code, const std::wstring& message) {
  LogWarn("MenuBase::getOperateInfo failed code={}", code);
  // The message is copied into the closure, because the reference is good only for the length of
  // this call.
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, message] { onShowError(message); }));
}

// The permissions must be stored before the menu is built, since setUpEntries reads them through
// operateInfo.
void MenuBase::showMenu(OperateInfoMap infos) {
  setOperateInfos(std::move(infos));
  showCardMenu();
}

// An operation the reply did not name yields a default-made OperateInfo, so callers need no test
// for a missing entry.
OperateInfo MenuBase::operateInfo(const std::string& opType) const {
  auto it = operateInfos.find(opType);
  return it == operateInfos.end() ? OperateInfo{} : it->second;
}

// A playing window is looked up by class and equipment id: supplier type "5" with equipment 42
// asks for the PadForm window named "42". Supplier types other than "1" and "5" have no class here
// and count as not open.
bool MenuBase::isPadWindowOpen(const PadInfo& pad) {
  const wchar_t* cls = nullptr;
  if (pad.supplierType == "1") cls = L"PadFormBD";
  else if (pad.supplierType == "5") cls = L"PadForm";
  if (!cls) return false;
  return nim_comp::WindowsManager::GetInstance()->GetWindow(cls, std::to_wstring(pad.equipmentId)) != nullptr;
}

// Gives a copy, so the caller can work on it without the lock. On false, *out is left as it was.
bool MenuBase::currentPad(PadInfo* out) {
  std::shared_ptr<PadInfo> record = padInfo();
  if (!record) return false;
  auto lock = UserManager::getInstance().lock();
  *out = *record;
  return true;
}

// ---------------------------------------------------------------- the menus

void MenuBase::showCardMenu() {
  std::shared_ptr<PadInfo> record = padInfo();
  if (!record) return;
  MenuFacts facts;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    facts.pad = *record;
    facts.shortId = itemShortId(users.getServiceConfig(), *record);
    facts.authorised = isAuthorizedToUser(*record, users.getUserInfo().userId);
    facts.viewOnly = isAuthorizedToUser(*record, users.getUserInfo().userId, true);
  }
  const ui::UiPoint cursor = ui::GetWindowHost()->GetCursorPos();
  auto* menu = new nim_comp::CMenuWnd(nullptr);
  menu->Init(kCardMenuSkin, L"xml", POINT{cursor.x, cursor.y}, nim_comp::CMenuWnd::RIGHT_BOTTOM, false);
  // A menu without a window is freed here, before a handler is attached or an entry filled.
  if (!ui::IsWindow(menu->GetHWND())) {
    LogError("MenuBase::showCardMenu: the card menu could not be made");
    delete menu;
    return;
  }
  setUpEntries(menu, facts);
  // Closing the card menu takes the group submenu with it.
  menu->AttachWindowClose([](ui::EventArgs*) {
    // The submenu is a separate window and may already be gone, hence the look-up at the moment of
    // closing.
    if (ui::Window* sub = openGroupMenu()) sub->DestroyWindow();
    return true;
  });
  // Has to come after setUpEntries, which sets visibility by status and permissions and would show
  // some of these again. Copying the id, renaming, changing the region and cancelling the
  // authorisation are not in the list and stay as setUpEntries left them.
  if (facts.viewOnly) {
    for (const char* name : {"menu_move", "menu_reboot", "menu_reboot2", "menu_reset", "menu_change_machine",
                             "menu_change_device", "menu_change_config", "menu_renew", "menu_scheduled_reboot"})
      if (ui::Control* c = menu->FindControl(std::string(name))) c->SetVisible(false);
  }
  // The entries hidden above take no room.
  menu->FitToContent(POINT{cursor.x, cursor.y});
  menu->Show();
}

// Each entry is looked up by name and skipped when the skin lacks it, so a skin may leave entries
// out. Conditions on visibility are decided once, when the menu opens; handlers that depend on the
// phone's state check it again on the click.
void MenuBase::setUpEntries(nim_comp::CMenuWnd* menu, const MenuFacts& facts) {
  const PadInfo& pad = facts.pad;
  auto entry = [menu](const char* name) { return menu->FindControl(std::string(name)); };
  // Takes a pointer to a handler without arguments and wraps it weakly, so a click after the
  // object's end does nothing.
  auto onClick = [this](ui::Control* c, void (MenuBase::*handler)()) {
    c->AttachClick(ToWeakCallback([this, handler](ui::EventArgs*) {
      (this->*handler)();
      return true;
    }));
  };
  const bool poweredOn = pad.status == 1;

  if (ui::Control* c = entry("menu_copy")) {
    if (ui::Control* label = menu->FindSubControlByName(c, L"label_id")) label->SetUTF8Text(facts.shortId);
    // Held by value, so the click copies the very id the label shows, even if the record has
    // changed since.
    const std::string shortId = facts.shortId;
    c->AttachClick(ToWeakCallback([this, shortId](ui::EventArgs*) {
      onCopy(shortId);
      return true;
    }));
  }
  if (ui::Control* c = entry("menu_move")) {
    // With no authorisation time the skin's own visibility stands; otherwise the entry shows
    // unless the phone is authorised to this user.
    if (pad.authorizedExpirationTimeTamp > 0) c->SetVisible(!facts.authorised);
    // A click is merely reported. The submenu opens when the pointer enters the entry and is
    // checked for closing when it leaves.
    c->AttachClick([](ui::EventArgs*) {
      reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_CONTEXT_MENU_MOVE_GROUP");
      return true;
    });
    c->AttachMouseEnter(ToWeakCallback([this](ui::EventArgs* args) {
      showGroupMenu(args);
      return true;
    }));
    c->AttachMouseLeave(ToWeakCallback([this](ui::EventArgs*) {
      onMoveLeave();
      return true;
    }));
  }
  if (ui::Control* c = entry("menu_reboot")) {
    c->SetVisible(false);
    onClick(c, &MenuBase::onReboot);
  }
  if (ui::Control* c = entry("menu_reboot2")) {
    // Needs both a powered-on phone and supplier type "1" or "5"; with type "2" the entry is
    // hidden even while the phone runs.
    c->SetVisible(poweredOn && (pad.supplierType == "1" || pad.supplierType == "5"));
    onClick(c, &MenuBase::onReboot);
  }
  if (ui::Control* c = entry("menu_scheduled_reboot")) {
    c->SetVisible(poweredOn);
    c->AttachClick([](ui::EventArgs*) {
      openScheduledRebootForm();
      return true;
    });
  }
  if (ui::Control* c = entry("menu_change_region")) {
    if (ui::Control* label = menu->FindSubControlByName(c, L"label_region")) label->SetUTF8Text(pad.dcName);
    // The supplier type decides whether the entry is seen, and canShow decides whether it reacts
    // to the mouse. canClick is tested later, in onRegionChange.
    c->SetVisible(pad.supplierType == "2" || pad.supplierType == "4");
    c->SetMouseEnabled(operateInfo("zoneChangeOpType").canShow);
    onClick(c, &MenuBase::onRegionChange);
  }
  if (ui::Control* c = entry("menu_change_machine")) {
    c->SetVisible(poweredOn);
    onClick(c, &MenuBase::onReplacement);
  }
  if (ui::Control* c = entry("menu_cancel_auth")) {
    // The time left is worked out once, when the menu is built, and does not count down while it
    // is open. An expiry of 5000 at a present time of 1400 hands 3600 to formatDuration.
    if (ui::Control* label = menu->FindSubControlByName(c, L"label_time"))
      label->SetText(L"剩余时长 : " + formatDuration(pad.authorizedExpirationTimeTamp - phoneListNow()));
    c->SetVisible(pad.authorizedExpirationTimeTamp > 0);
    onClick(c, &MenuBase::onCancelAuthorize);
  }
  if (ui::Control* c = entry("menu_renew")) {
    // Phones without a sign expiry have nothing to renew; onRegionChange treats the same phones as
    // billed by time.
    c->SetVisible(pad.signExpirationTimeTamp > 0);
    onClick(c, &MenuBase::onRenew);
  }
  if (ui::Control* c = entry("menu_rename")) onClick(c, &MenuBase::onRename);
  if (ui::Control* c = entry("menu_reset")) {
    // For a powered-on phone with authorizedUserId "7", the entry is hidden if the phone is
    // authorised to the present user and shown if not. With an empty authorizedUserId the second
    // test does not matter.
    c->SetVisible(poweredOn && (pad.authorizedUserId.empty() || !facts.authorised));
    onClick(c, &MenuBase::onReset);
  }
  if (ui::Control* c = entry("menu_change_device")) {
    // Visibility follows canShow alone; canClick and an open playing window are tested by
    // changeAllowed on the click.
    c->SetVisible(operateInfo("changeConfig").canShow);
    onClick(c, &MenuBase::onDeviceChange);
  }
  if (ui::Control* c = entry("menu_change_config")) {
    c->SetVisible(operateInfo("upOrDownConfig").canShow);
    onClick(c, &MenuBase::onConfigChange);
  }
}

void MenuBase::showGroupMenu(ui::EventArgs* args) {
  // The pointer can enter the entry again while the submenu is up. Showing the existing window
  // keeps a second one from being made.
  if (ui::Window* open = openGroupMenu()) {
    open->ShowWindow(true, false);
    return;
  }
  ui::Control* moveEntry = args ? args->pSender : nullptr;
  if (!moveEntry || !moveEntry->GetWindow()) return;
  const ui::UiRect menuRc = moveEntry->GetWindow()->GetWindowRect();
  const ui::UiRect entryRc = moveEntry->GetPos();
  // The entry's rectangle is relative to its window, so the window's corner is added to reach
  // screen coordinates. A menu at left 300, top 200 with an entry ending at 180 and starting at 40
  // puts the submenu at (482, 240), 2 pixels off the entry.
  const ui::UiPoint at{menuRc.left + entryRc.right + 2, menuRc.top + entryRc.top};

  auto* sub = new nim_comp::CMenuWnd(nullptr);
  sub->Init(kGroupMenuSkin, L"xml", POINT{at.x, at.y}, nim_comp::CMenuWnd::RIGHT_BOTTOM, true);
  if (!ui::IsWindow(sub->GetHWND())) {
    LogError("MenuBase::showGroupMenu: the group menu could not be made");
    delete sub;
    return;
  }
  // openGroupMenu finds the submenu by this title; without it, neither reuse nor closing would
  // work.
  sub->SetText(kGroupMenuTitle);
  auto* list = dynamic_cast<ui::Box*>(sub->FindControl(std::string("listbox_group")));
  std::shared_ptr<PadInfo> record = padInfo();
  if (list && record) {
    // Ids and names are copied out under the lock, and the rows are built after it is released.
    std::vector<std::pair<int32_t, std::string>> groups;
    int32_t equipmentId = 0;
    {
      UserManager& users = UserManager::getInstance();
      auto lock = users.lock();
      equipmentId = record->equipmentId;
      for (int32_t id : users.getGroupList()) {
        auto it = users.getGroupMap().find(id);
        if (it == users.getGroupMap().end() || !it->second) continue;
        // -3 is no place a phone can be moved to.
        if (it->second->groupId == -3) continue;
        groups.emplace_back(it->second->groupId, it->second->groupName);
      }
    }
    // Tells the skin loader how to make a MenuElement; null for another name means this function
    // does not make that control.
    auto menuControls = [](const std::wstring& name) -> ui::Control* {
      return name == L"MenuElement" ? new nim_comp::CMenuElementUI() : nullptr;
    };
    for (const auto& [groupId, groupName] : groups) {
      ui::Box* item = ui::GlobalManager::CreateBoxWithCache(kGroupItemSkin, menuControls);
      if (!item) continue;
      list->Add(item);
      if (ui::Control* label = item->FindSubControl(std::wstring(L"label_group"))) label->SetUTF8Text(groupName);
      item->SetUTF8DataID(std::to_string(groupId));
      // equipmentId and groupId are held by value: the move concerns the phone the submenu was
      // opened for, and does not depend on the loop variables or the record later.
      item->AttachButtonDown(ToWeakCallback([this, equipmentId, groupId = groupId](ui::EventArgs*) {
        reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_CONTEXT_MENU_MOVE_GROUP");
        reqMoveGroup(equipmentId, groupId);
        // The choice is made: the card menu and this one close.
        nim_comp::PopupChain::CloseAll();
        return true;
      }));
    }
  }
  // With its rows, beside the entry (on its other side where the screen
  // ends).
  sub->PlaceBeside(moveEntry);
  sub->Show();
}

void MenuBase::onMoveLeave() {
  ui::Window* sub = openGroupMenu();
  if (!sub) return;
  // A pointer on its way from the entry into the submenu keeps it.
  auto* menu = dynamic_cast<nim_comp::CMenuWnd*>(sub);
  const ui::UiPoint cursor = ui::GetWindowHost()->GetCursorPos();
  // Another kind of window with that title has no KeepsPointer, so the test falls back to its
  // plain rectangle.
  if (menu ? !menu->KeepsPointer(cursor) : !sub->GetWindowRect().IsPointIn(cursor)) sub->DestroyWindow();
}

// ---------------------------------------------------------------- dialogs

void MenuBase::infoBox(const std::wstring& text) {
  nim_comp::ShowMsgBox(getHostWindow(), nullptr, text, false, kSystemTips, false, L"STRING_OK", true);
}

void MenuBase::confirm(const std::wstring& text, const std::wstring& yes, std::function<void()> onYes) {
  // onYes is held inside the weak callback, which is why callers may capture this bare in it: it
  // is not run once the object is gone. An answer other than yes does nothing.
  nim_comp::ShowMsgBox(
      getHostWindow(), ToWeakCallback([onYes = std::move(onYes)](nim_comp::MsgBoxRet ret, bool) {
        if (ret == nim_comp::MB_YES) onYes();
      }),
      text, false, kSystemTips, false, yes, false, L"取消", false);
}

// ---------------------------------------------------------------- operations

void MenuBase::onCopy(const std::string& shortId) {
  reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_CONTEXT_MENU_COPY_ID");
  ui::GetWindowHost()->SetClipboardText(utf8ToWide(shortId));
  nim_comp::Toast::ShowToast(L"云机ID已复制到剪切板", kToastMs, getHostWindow());
}

void MenuBase::onReboot() {
  PadInfo pad;
  if (!currentPad(&pad)) return;
  // The pad code is taken before the question is asked, so a yes reboots the phone the question
  // was about.
  confirm(L"确定重启设备？", L"确定", [this, padCode = pad.padCode] { reqReboot(padCode); });
}

void MenuBase::onRegionChange() {
  reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_CONTEXT_MENU_SORT_BY_REGION");
  PadInfo pad;
  if (!currentPad(&pad)) return;
  // A phone without a sign expiry is billed by time and must be off first. With an expiry of 0 and
  // status 1 the user gets this toast, whatever canClick says; with status 0 the permission
  // decides.
  if (pad.signExpirationTimeTamp < 1 && pad.status == 1) {
    nim_comp::Toast::ShowToast(L"计时设备在换区前需要先停止计费(关机)", kToastMs, getHostWindow());
    return;
  }
  if (operateInfo("zoneChangeOpType").canClick) reqZoneChange();
}

void MenuBase::onReplacement() {
  PadInfo pad;
  if (!currentPad(&pad)) return;
  bool recoverable = false;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    // Reads the user's record, so it needs the lock; pad is already a copy.
    recoverable = isReplacementRecoverable(users.getUserInfo(), pad);
  }
  // The ban is tested before the open window, so a banned phone is reported as such rather than
  // asking the user to close a window for nothing.
  if (pad.cvmStatus == 112) {
    infoBox(L"该设备已经被封禁，无法操作");
    return;
  }
  if (isPadWindowOpen(pad)) {
    infoBox(L"云机播放窗口已打开，请关闭窗口后换机");
    return;
  }
  const std::wstring text = recoverable ? L"温馨提示：当前设备支持自动恢复数据，请选择是否自动恢复数据？"
                                        : L"温馨提示：该操作不支持数据恢复，确定是否要进行换机！";
  // recoverable both chooses the text and makes the form offer the choice of keeping data. The
  // answer travels on as keepData and ends up as holdDataFlag in the request.
  openReplacementForm(getHostWindow(), recoverable, false, text,
                      ToWeakCallback([this](bool confirmed, bool keepData) {
                        if (confirmed) reqReplacement(keepData);
                      }));
}

void MenuBase::onCancelAuthorize() {
  confirm(L"确定取消授权？", L"确认", [this] { reqStopAuthorize(); });
}

void MenuBase::onRenew() {
  PadInfo pad;
  if (!currentPad(&pad)) return;
  // No request is sent from here: whoever listens for the event gets the equipment, configuration
  // and goods ids and carries on with the renewal.
  EventBus<int, int, int>::getInstance().postEvent(EVENT_RENEW_MACHINE, pad.equipmentId, pad.configId, pad.goodId);
}

void MenuBase::onRename() {
  reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_CONTEXT_MENU_RENAME");
  PadInfo pad;
  if (!currentPad(&pad)) return;
  openRenameForm(
      getHostWindow(), ToWeakCallback([this](const std::wstring& newName) { reqRename(wideToUtf8(newName)); }),
      L"重命名", utf8ToWide(pad.padName));
}

void MenuBase::onReset() {
  PadInfo pad;
  if (!currentPad(&pad)) return;
  confirm(L"是否确定恢复出厂设置", L"确认", [this, padCode = pad.padCode] { reqReset(padCode); });
}

// The gate shared by onDeviceChange and onConfigChange. Without canClick, or without a phone, it
// fails silently; an open playing window is explained to the user. *pad is filled only once
// canClick has passed, so use it only on true.
bool MenuBase::changeAllowed(const char* opType, const wchar_t* windowOpenText, PadInfo* pad) {
  if (!operateInfo(opType).canClick || !currentPad(pad)) return false;
  if (isPadWindowOpen(*pad)) {
    infoBox(windowOpenText);
    return false;
  }
  return true;
}

void MenuBase::onDeviceChange() {
  PadInfo pad;
  if (!changeAllowed("changeConfig", L"云机播放窗口已打开，请关闭窗口后更换设备", &pad)) return;
  EventBus<int, int, int>::getInstance().postEvent(EVENT_UPDATE_MACHINE, pad.equipmentId, pad.configId, pad.goodId);
}

void MenuBase::onConfigChange() {
  PadInfo pad;
  if (!changeAllowed("upOrDownConfig", L"云机播放窗口已打开，请关闭窗口后更换配置", &pad)) return;
  EventBus<int>::getInstance().postEvent(EVENT_UPDATE_CONFIG, pad.equipmentId);
}

// ---------------------------------------------------------------- requests

std::function<void(int, const std::wstring&)> MenuBase::failureBox(const char* what) {
  // what is kept as a bare pointer until the reply comes, so it must point at text that lasts; the
  // callers here pass path constants. Logging happens where the failure arrives, while the box is
  // posted to the UI thread.
  return ToWeakCallback([this, what](int code, const std::wstring& message) {
    LogWarn("MenuBase::{} failed code={} msg={}", what, code, wideToUtf8(message));
    nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, message] { infoBox(message); }));
  });
}

// On success onOk runs first and the list reload is asked for after it, so a change onOk makes to
// the records is in place by then. On failure neither happens and the message box shows instead.
// onOk may be empty.
void MenuBase::post(const char* path, const Json::Value& body, std::function<void()> onOk) {
  HttpManager::GetInstance()->http_post_token(
      apiUrl(path), compactJson(body), ToWeakCallback([onOk = std::move(onOk)](const Json::Value&) {
        if (onOk) onOk();
        postReqPadInfoList();
      }),
      failureBox(path));
}

void MenuBase::reqMoveGroup(int32_t equipmentId, int32_t groupId) {
  Json::Value body(Json::objectValue);
  // Appending to a missing member makes it an array. Moving phone 42 to group 7 sends
  // equipmentList [42], newGroupId 7 and operateType 3.
  body["equipmentList"].append(equipmentId);
  body["newGroupId"] = groupId;
  body["operateType"] = 3;
  // The closure shares ownership of the record, so it stays valid until the reply even if the list
  // drops the phone meanwhile.
  std::shared_ptr<PadInfo> record = padInfo();
  post(kMoveGroupPath, body, [record] {
    if (!record) return;
    // The moved phone leaves the selection and the shown group before the
    // list is reloaded.
    auto lock = UserManager::getInstance().lock();
    record->selected = false;
    record->shown = false;
  });
}

void MenuBase::reqReboot(const std::string& padCode) {
  Json::Value body(Json::objectValue);
  body["padCodes"].append(padCode);
  body["bindIP"] = "0";
  post(kRebootPath, body);
}

void MenuBase::reqRename(const std::string& newName) {
  PadInfo pad;
  if (!currentPad(&pad)) return;
  Json::Value body(Json::objectValue);
  body["padName"] = newName;
  body["equipmentId"] = pad.equipmentId;
  post(kRenamePath, body);
}

void MenuBase::reqReset(const std::string& padCode) {
  PadInfo pad;
  if (!currentPad(&pad)) return;
  Json::Value body(Json::objectValue);
  body["padCodes"].append(padCode);
  // The pad code is the caller's; the record is read for its supplier type, where "4" selects the
  // local path. Without a record no request goes out.
  post(pad.supplierType == "4" ? kLocalResetPath : kResetPath, body);
}

void MenuBase::reqStopAuthorize() {
  PadInfo pad;
  if (!currentPad(&pad)) return;
  Json::Value body(Json::objectValue);
  body["equipmentIds"].append(pad.equipmentId);
  post(kStopAuthorizePath, body);
}

void MenuBase::reqReplacement(bool keepData) {
  PadInfo pad;
  if (!currentPad(&pad)) return;
  Json::Value body(Json::objectValue);
  body["equipmentId"] = pad.equipmentId;
  body["whetherNormalReplace"] = true;
  // keepData is the user's choice from the form; whetherNormalReplace is true in both cases.
  body["holdDataFlag"] = keepData;
  post(pad.supplierType == "4" ? kLocalReplacementPath : kReplacementPath, body);
}

void MenuBase::reqZoneChange() {
  PadInfo pad;
  if (!currentPad(&pad)) return;
  // A plain GET rather than post(), so success opens the form and does not reload the phone list.
  HttpManager::GetInstance()->http_get_token(
      apiUrl(std::string(kZoneChangePath) + "?equipmentId=" + std::to_string(pad.equipmentId)),
      ToWeakCallback([this](const Json::Value&) {
        // The reply's data is the region form's own business.
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] { openChangeRegionForm(); }));
      }),
      failureBox(kZoneChangePath));
}

void MenuBase::postReqPadInfoList() { EventBus<>::getInstance().postEvent(EVENT_REQ_PADINFOLIST); }

// ---------------------------------------------------------------- openers

void MenuBase::openRenameForm(HWND parent, std::function<void(const std::wstring&)> done, const std::wstring& title,
                              const std::wstring& initialText) {
  auto* form = new RenameForm(std::move(done), title, initialText);
  // The form is deleted here only when its window could not be made; after a successful Create
  // this function no longer frees it. The other openers follow the same pattern.
  if (!form->Create(parent, L"RenameForm", kFormStyle, 0)) {
    LogError("MenuBase::openRenameForm: the window could not be made");
    delete form;
    return;
  }
  form->CenterWindow();
  // With a parent the form is shown as its modal; without one there is nothing to block, so it
  // opens as an ordinary window.
  if (parent) form->ShowModalFake(parent);
  else form->ShowWindow(true, true);
}

void MenuBase::openReplacementForm(HWND parent, bool showChoice, bool showSplit, const std::wstring& text,
                                   ReplacementForm::Callback callback) {
  auto* form = new ReplacementForm(showChoice, showSplit);
  if (!form->Create(parent, L"ReplacementForm", kFormStyle, 0)) {
    LogError("MenuBase::openReplacementForm: the window could not be made");
    delete form;
    return;
  }
  form->CenterWindow();
  if (parent) form->ShowModalFake(parent);
  else form->ShowWindow(true, true);
  // Text and callback are set after the form is shown, which works because ShowModalFake returns
  // without waiting for the user's answer. Replacing it with a call that blocks would leave the
  // form without either.
  form->SetContent(text);
  form->SetCallback(std::move(callback));
}

void MenuBase::openScheduledRebootForm(HWND owner) {
  auto* form = new ScheduledRebootForm();
  if (!form->Create(owner, ScheduledRebootForm::kClassName, kFormStyle, 0, owner != nullptr)) {
    LogError("MenuBase::openScheduledRebootForm: the window could not be made");
    delete form;
    return;
  }
  form->CenterWindow();
  if (owner) form->ShowModalFake(owner);
  else form->ShowWindow(true, true);
}

void MenuBase::openChangeRegionForm() {
  std::shared_ptr<PadInfo> record = padInfo();
  if (!record) return;
  PadInfo pad;
  if (!currentPad(&pad)) return;
  // Told before the window is made, so the hook hears of the attempt even when Create fails.
  notifyOpener("openChangeRegionForm", pad.equipmentId);
  HWND parent = getHostWindow();
  // The form is given the shared record itself, not the copy in pad, which serves for the
  // equipment id alone.
  auto* form = new ChangeRegionForm(record);
  if (!form->Create(parent, L"ChangeRegionForm", kFormStyle, 0, true)) {
    LogError("MenuBase::openChangeRegionForm: the window could not be made");
    delete form;
    return;
  }
  form->CenterWindow();
  if (parent) form->ShowModalFake(parent);
  else form->ShowWindow(true, true);
}

void MenuBase::setOpenerHookForTesting(OpenerHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex());
  openerHook() = std::move(hook);
}

void MenuBase::notifyOpener(const std::string& opener, int32_t equipmentId) {
  OpenerHook hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex());
    // Copied under the mutex and called after its release, so a hook may itself call
    // setOpenerHookForTesting without locking up on this non-recursive mutex.
    hook = openerHook();
  }
  if (hook) hook(opener, equipmentId);
}
