// The batch-operations menu ("btn_batch") and the device-management menu
// ("btn_authorized") of the main window: the menus and their group and
// reboot submenus, the checks each entry makes on the ticked phones, what
// each entry does, the six batch requests, the short-id copy and the
// arrangement of the open phone windows.
//
// Threads: menus, entries, checks and forms run on the UI thread. Each
// entry works on a copy of the ticked visible phones taken under the
// user-state lock, so nothing here reads a record while a reply rewrites
// it. Request callbacks run on HTTP workers: they ask for the phone list
// again (the refresh guards itself) and post EVENT_CLOSE_SELECTED_PAD from
// there; whatever touches a window is posted to the UI thread, bound weakly
// to the main window.
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/backend/analytics_reporter.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/json_text.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "app/device_ops/authorize_management_form.h"
#include "app/device_ops/batch_rename_form.h"
#include "app/device_ops/change_machine_result_from.h"
#include "app/files/scheduled_reboot_detail_form.h"
#include "app/files/upload_file_form.h"
#include "app/main_window/main_form.h"
#include "app/phone_list/menu_base.h"
#include "app/ui/card_order.h"
#include "app/ui/msgbox.h"
#include "app/ui/window_class_names.h"

namespace {

// Paths of the menus' skin files, handed to CMenuWnd::Init by openWindowMenu and openSubMenu.
constexpr wchar_t kBatchMenuSkin[] = L"vexa/batch_menu.xml";
constexpr wchar_t kRebootMenuSkin[] = L"vexa/batch_reboot_menu.xml";
constexpr wchar_t kDeviceMenuSkin[] = L"vexa/manager_menu.xml";
constexpr wchar_t kMenuClass[] = L"MenuWnd";
// The title is how an open menu is found again: it is set with SetText right after creation, and
// findMenu searches by class and title. The four titles must stay different, or one menu would be
// taken for another.
constexpr wchar_t kBatchMenuTitle[] = L"BatchMenuWnd";
constexpr wchar_t kDeviceMenuTitle[] = L"DeviceMenuWnd";
constexpr wchar_t kGroupMenuTitle[] = L"MenuSubWnd";
constexpr wchar_t kRebootMenuTitle[] = L"MenuBatchRebootSubWnd";

constexpr wchar_t kTipsTitle[] = L"系统提示";
constexpr wchar_t kEmptySelection[] = L"至少选中一个以上的设备";
constexpr wchar_t kPoweredOff[] = L"您选择的设备中包含已关机设备，请重新选择";
constexpr wchar_t kNotAuthorised[] = L"您选择的设备中包含非授权设备，请重新选择";
constexpr wchar_t kOwnAuthorised[] = L"存在被授权设备，请重试";
constexpr wchar_t kBillingToast[] = L"选择的设备包含停止计费设备，请更改选择设备后重试";
constexpr wchar_t kBannedToast[] = L"选择的设备包含已封禁的设备，请更改选择设备后重试";
constexpr wchar_t kCopiedToast[] = L"云机ID已复制到剪切板";
constexpr wchar_t kNoRecovery[] = L"温馨提示：该操作不支持数据恢复，确定是否要进行换机！";
constexpr wchar_t kSomeRecovery[] = L"温馨提示：当前操作，部分设备支持自动恢复数据，请选择是否自动恢复数据？";
constexpr int kToastMs = 2000;
// Pixels at 100% scaling; menuAnchor scales it for the screen before use.
constexpr int kAnchorOffset = 80;
// This code is compared with cvmStatus, while kBillingStopped below is compared with status. They
// belong to two separate fields of a phone's record and must not be swapped.
constexpr int kBannedStatus = 112;
constexpr int kBillingStopped = 2;
// The group that phones cannot be moved into.
constexpr int32_t kNoMoveGroup = -3;

// Each path starts with a slash because apiUrl appends it to the configured base address without
// adding a separator.
constexpr char kRebootPath[] = "/vantorix/api/padManage/padReboot";
constexpr char kResetPath[] = "/vantorix/api/padManage/padReset";
constexpr char kRenamePath[] = "/vantorix/api/userEquipment/batchUpdateEquipmentNameV2";
constexpr char kRenewPath[] = "/vantorix/api/userEquipment/batchNewEquipment";
constexpr char kReplacementPath[] = "/vantorix/api/vcCloudOper/batchReplacement";
constexpr char kStopAuthorizePath[] = "/vantorix/api/userEquipment/stopEquipmentAuthorize";

// The forms opened from here: modal, with or without a sizing frame.
constexpr DWORD kFormStyle = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX;
constexpr DWORD kFixedFormStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

// The program's notice: one "STRING_OK" button, no callback.
void showNotice(HWND owner, const std::wstring& text) {
  nim_comp::ShowMsgBox(owner, nullptr, text, false, kTipsTitle, false, L"STRING_OK", true, L"", false);
}

// Null when no window of the menu class bears this title, which callers take to mean that the menu
// is not open.
ui::Window* findMenu(const wchar_t* title) {
  HWND hwnd = ui::FindWindow(kMenuClass, title);
  return hwnd ? ui::Window::FromHWND(hwnd) : nullptr;
}

// Does nothing when the menu is not open, so close handlers may call it without knowing which
// submenus were ever shown.
void destroyMenu(const wchar_t* title) {
  if (ui::Window* menu = findMenu(title)) menu->DestroyWindow();
}

// A submenu the pointer left for somewhere other than the submenu itself
// (or the gap it crosses on its way there).
void destroyMenuUnlessPointed(const wchar_t* title) {
  // The cast yields null both for a missing window and for one that is not a CMenuWnd; either way
  // nothing is destroyed.
  auto* menu = dynamic_cast<nim_comp::CMenuWnd*>(findMenu(title));
  if (menu && !menu->KeepsPointer(ui::GetWindowHost()->GetCursorPos())) menu->DestroyWindow();
}

std::wstring apiUrl(const char* path) { return AppConfig::getInstance().getApiBaseUrl() + utf8ToWide(path); }

Json::Value padCodesOf(const std::vector<PadInfo>& pads) {
  // Made an array from the start so that an empty selection is written as [] and not as null.
  Json::Value codes(Json::arrayValue);
  for (const PadInfo& pad : pads) codes.append(pad.padCode);
  return codes;
}

// The test is a plain function pointer, so a lambda passed here cannot capture anything. An empty
// list gives false, which lets an empty selection pass these checks and reach the caller's own
// test for it.
bool anyPad(const std::vector<PadInfo>& pads, bool (*test)(const PadInfo&)) {
  return std::any_of(pads.begin(), pads.end(), test);
}

bool isBillingStopped(const PadInfo& pad) { return pad.status == kBillingStopped; }
bool isBanned(const PadInfo& pad) { return pad.cvmStatus == kBannedStatus; }

// The page of the three app actions: the pad codes as one compact JSON
// array, carried as one encoded query value.
std::string appPageRoute(const char* action, const std::vector<PadInfo>& pads) {
  // For phones A1 and B2 and the action batchAppstart, the route is
  // batch/app&action=batchAppstart&padCodes= followed by the encoded form of ["A1","B2"]. Encoding
  // the array as a whole keeps its quotes and commas from being read as part of the route.
  return std::string("batch/app&action=") + action +
         "&padCodes=" + encodeQueryValue(compactJson(padCodesOf(pads), false));
}

// The decimal equipment ids joined by commas; empty for no phone.
std::string equipmentIdList(const std::vector<PadInfo>& pads) {
  std::string ids;
  for (const PadInfo& pad : pads) {
    // The comma goes before every id except the first, so ids 7 and 12 give "7,12" with nothing
    // trailing.
    if (!ids.empty()) ids += ',';
    ids += std::to_string(pad.equipmentId);
  }
  return ids;
}

// The live phone windows of the kit's registry.
std::vector<nim_comp::WindowEx*> padWindows() {
  std::vector<nim_comp::WindowEx*> windows;
  for (nim_comp::WindowEx* window : nim_comp::WindowsManager::GetInstance()->GetAllWindows()) {
    // The registry may hold empty entries or objects whose native window is already gone; both are
    // skipped before the class name is asked for.
    if (!window || !ui::IsWindow(window->GetHWND())) continue;
    const std::wstring cls = window->GetWindowClassName();
    if (cls == window_class::kPadForm || cls == window_class::kPadFormBD) windows.push_back(window);
  }
  return windows;
}

// Creates a form over the owner, centres it and shows it modal to it.
template <typename Form>
Form* showModal(HWND owner, Form* form, const wchar_t* className, DWORD style, const char* opener) {
  // Callers hand over a form fresh from new. When creation fails the form is deleted here and null
  // is returned, so a caller must not touch its own pointer afterwards; once creation succeeds,
  // nothing here deletes it.
  if (!form->Create(owner, className, style, 0, false)) {
    LogError("{} the window could not be made", opener);
    delete form;
    return nullptr;
  }
  form->CenterWindow();
  form->ShowModalFake(owner);
  return form;
}

}  // namespace

// ------------------------------------------------------------------ menus

ui::UiPoint MainForm::menuAnchor(ui::Control* button) const {
  // Adds the button's place inside the window to the window's place on the screen. With the window
  // at (100, 50) and a button with left 400, width 100 and bottom 60, 100% scaling gives x = 100 +
  // 400 + 50 - 80 = 470 and y = 50 + 60 = 110. At 150% the offset is 120 and x becomes 430. A null
  // button counts as a default rectangle.
  const ui::UiRect window = GetWindowRect(true);
  const ui::UiRect pos = button ? button->GetPos() : ui::UiRect();
  const int offset = ui::DpiManager::GetInstance()->GetScaledInt(kAnchorOffset);
  return ui::UiPoint{window.left + pos.left + pos.GetWidth() / 2 - offset, window.top + pos.bottom};
}

void MainForm::attachBatchMenus() {
  if (ui::Control* batch = FindControl(std::wstring(L"btn_batch"))) {
    // The anchor is worked out at the click and not when the handler is attached, so the menu
    // opens under the button wherever the window has been moved to.
    batch->AttachClick([this, batch](ui::EventArgs*) {
      reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION");
      showBatchMenu(menuAnchor(batch));
      return true;
    });
  }
  if (ui::Control* device = FindControl(std::wstring(L"btn_authorized"))) {
    device->AttachClick([this, device](ui::EventArgs*) {
      // The whole device menu is refused during a synchronised operation, before the click is
      // reported. The batch menu has no such test on its button because some of its entries stay
      // allowed; onBatchMenuItem decides for each of them.
      if (checkSyncRunning()) return true;
      reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_DEVICE_BAR_AUTHORIZED");
      showDeviceMenu(menuAnchor(device));
      return true;
    });
  }
}

// Builds a titled menu but does not show it: the caller attaches its handlers first and then calls
// Show. Returns null when the menu has no window, and callers must stop there.
nim_comp::CMenuWnd* MainForm::openWindowMenu(const wchar_t* skin, const wchar_t* title, ui::UiPoint anchor,
                                             HWND owner) {
  auto* menu = new nim_comp::CMenuWnd(owner);
  menu->Init(skin, L"xml", POINT{anchor.x, anchor.y}, nim_comp::CMenuWnd::RIGHT_BOTTOM, false);
  // Init's outcome is judged by whether a native window exists. The object is deleted by hand only
  // on this failure path, before currentMenu has been pointed at it.
  if (!ui::IsWindow(menu->GetHWND())) {
    LogError("MainForm: the menu {} could not be made", wideToUtf8(title));
    delete menu;
    return nullptr;
  }
  currentMenu = menu;
  watchMenuClose(menu);
  // Until this runs, findMenu cannot see the menu and a second click would build another one.
  menu->SetText(title);
  return menu;
}

void MainForm::showBatchMenu(ui::UiPoint anchor) {
  // A menu that is already open is shown again where it stands; the new anchor is not used.
  if (ui::Window* open = findMenu(kBatchMenuTitle)) {
    open->ShowWindow(true, false);
    return;
  }
  nim_comp::CMenuWnd* menu = openWindowMenu(kBatchMenuSkin, kBatchMenuTitle, anchor);
  if (!menu) return;
  // The submenus go with the menu they belong to.
  menu->AttachWindowClose([](ui::EventArgs*) {
    destroyMenu(kGroupMenuTitle);
    destroyMenu(kRebootMenuTitle);
    return true;
  });
  // Each name is both the control's name in the skin and the key that onBatchMenuItem compares, so
  // the spelling must match in all places, "menu_batch_capy_id" included. A new entry needs the
  // skin, this list and a branch there. The group and reboot entries are absent because they open
  // submenus on hover.
  for (const char* item :
       {"menu_batch_create", "menu_batch_task_list", "menu_batch_rename", "menu_batch_renew", "menu_batch_start",
        "menu_batch_stop", "menu_batch_delete", "menu_batch_sort", "menu_batch_authorize", "menu_batch_install",
        "menu_batch_change_machine", "menu_batch_reset", "menu_batch_capy_id"}) {
    ui::Control* entry = menu->FindControl(std::string(item));
    if (!entry) {
      // Only the one-click new device may be left out of the skin.
      if (std::string(item) != "menu_batch_renew") LogError("MainForm::showBatchMenu the skin lacks {}", item);
      continue;
    }
    // The handler keeps its own copy of the name, so it does not depend on the loop variable once
    // the loop has moved on.
    entry->AttachClick(ToWeakCallback([this, name = std::string(item)](ui::EventArgs*) {
      onBatchMenuItem(name);
      return true;
    }));
  }
  // Hovering opens the submenu and leaving closes it, unless the pointer is on its way into it.
  // The leave handler looks the submenu up by title and holds no pointer, so it does no harm if
  // the submenu has already gone.
  if (ui::Control* group = menu->FindControl(std::wstring(L"menu_batch_group"))) {
    group->AttachMouseEnter(ToWeakCallback([this, group](ui::EventArgs*) {
      showBatchGroupMenu(group);
      return true;
    }));
    group->AttachMouseLeave([](ui::EventArgs*) {
      destroyMenuUnlessPointed(kGroupMenuTitle);
      return true;
    });
  }
  if (ui::Control* reboot = menu->FindControl(std::wstring(L"menu_batch_reboot"))) {
    reboot->AttachMouseEnter(ToWeakCallback([this, reboot](ui::EventArgs*) {
      // Reported each time the pointer enters the entry, not on a click; the choices inside the
      // submenu report their own events.
      reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_RESTART");
      showBatchRebootMenu(reboot);
      return true;
    }));
    reboot->AttachMouseLeave([](ui::EventArgs*) {
      destroyMenuUnlessPointed(kRebootMenuTitle);
      return true;
    });
  }
  menu->Show();
}

void MainForm::showDeviceMenu(ui::UiPoint anchor) {
  if (ui::Window* open = findMenu(kDeviceMenuTitle)) {
    open->ShowWindow(true, false);
    return;
  }
  nim_comp::CMenuWnd* menu = openWindowMenu(kDeviceMenuSkin, kDeviceMenuTitle, anchor);
  if (!menu) return;
  // These names go to onDeviceMenuItem, which has a branch for each. This menu has no submenus and
  // so needs no close handler of its own.
  for (const char* item : {"menu_transfer", "menu_authorize", "menu_authorize_management"}) {
    ui::Control* entry = menu->FindControl(std::string(item));
    if (!entry) {
      LogError("MainForm::showDeviceMenu the skin lacks {}", item);
      continue;
    }
    entry->AttachClick(ToWeakCallback([this, name = std::string(item)](ui::EventArgs*) {
      onDeviceMenuItem(name);
      return true;
    }));
  }
  menu->Show();
}

namespace {
// A submenu beside its entry: its top-left corner 2 pixels right of the
// entry, level with the entry's top (on the entry's other side where the
// screen ends); it does not take the focus.
nim_comp::CMenuWnd* openSubMenu(ui::Control* entry, const wchar_t* skin, const wchar_t* title) {
  // Without an entry, or with an entry that is in no window, there is nothing to stand beside and
  // null is returned.
  ui::Window* owner = entry ? entry->GetWindow() : nullptr;
  if (!owner) return nullptr;
  const ui::UiRect ownerRect = owner->GetWindowRect();
  const ui::UiRect entryRect = entry->GetPos();
  // The entry's rectangle is relative to its menu, so the menu's screen position is added. A menu
  // at (300, 200) whose entry has right 160 and top 90 gives 300 + 160 + 2 = 462 and 200 + 90 =
  // 290.
  const POINT at{ownerRect.left + entryRect.right + 2, ownerRect.top + entryRect.top};
  auto* sub = new nim_comp::CMenuWnd(nullptr);
  sub->Init(skin, L"xml", at, nim_comp::CMenuWnd::RIGHT_BOTTOM, true);
  if (!ui::IsWindow(sub->GetHWND())) {
    LogError("MainForm: the submenu {} could not be made", wideToUtf8(title));
    delete sub;
    return nullptr;
  }
  sub->SetText(title);
  sub->PlaceBeside(entry);
  return sub;
}
}  // namespace

void MainForm::showBatchGroupMenu(ui::Control* entry) {
  // Unlike the reboot submenu, an open group submenu is kept and shown again, so its rows are
  // those read when it was built.
  if (ui::Window* open = findMenu(kGroupMenuTitle)) {
    open->ShowWindow(true, false);
    return;
  }
  nim_comp::CMenuWnd* sub = openSubMenu(entry, MenuBase::kGroupMenuSkin, kGroupMenuTitle);
  if (!sub) return;
  // Ids and names are copied out under the lock, and the rows are built from the copy after it is
  // released. No control is created while the user state is locked.
  std::vector<std::pair<int32_t, std::string>> groups;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    auto& map = users.getGroupMap();
    // The list sets the order of the rows and the map supplies the records. An id without a
    // record, or whose record is the group that takes no phones, gets no row.
    for (int32_t id : users.getGroupList()) {
      auto it = map.find(id);
      if (it == map.end() || !it->second || it->second->groupId == kNoMoveGroup) continue;
      groups.emplace_back(it->second->groupId, it->second->groupName);
    }
  }
  // If the skin has no such box, the submenu is still placed and shown, but without rows.
  auto* list = dynamic_cast<ui::Box*>(sub->FindControl(std::wstring(L"listbox_group")));
  if (list) {
    // Supplies the control for the "MenuElement" name in the row's skin and answers null for every
    // other name.
    auto menuControls = [](const std::wstring& name) -> ui::Control* {
      return name == L"MenuElement" ? new nim_comp::CMenuElementUI() : nullptr;
    };
    for (const auto& [groupId, groupName] : groups) {
      ui::Box* row = ui::GlobalManager::CreateBoxWithCache(MenuBase::kGroupItemSkin, menuControls);
      if (!row) continue;
      list->Add(row);
      if (ui::Control* label = row->FindSubControl(std::wstring(L"label_group"))) label->SetUTF8Text(groupName);
      // The row carries its group id as text; the handler below does not read it back but uses its
      // own captured number.
      row->SetUTF8DataID(std::to_string(groupId));
      // Acts on the press of the button, not on a full click. The capture is written groupId =
      // groupId because a structured binding cannot be captured directly in C++17.
      row->AttachButtonDown(ToWeakCallback([this, groupId = groupId](ui::EventArgs*) {
        // During a synchronised operation the press is swallowed: no move is requested and the
        // menus stay open.
        if (checkSyncRunning()) return true;
        reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_MOVE_GROUP");
        // The ticked visible phones move through the group list's own request.
        reqUpdateGroup("", groupId, 3);
        // The choice is made: the batch menu and this one close.
        nim_comp::PopupChain::CloseAll();
        return true;
      }));
    }
  }
  // The rows added above take their room.
  sub->PlaceBeside(entry);
  sub->Show();
}

void MainForm::showBatchRebootMenu(ui::Control* entry) {
  // Built anew on every entry of the pointer; one left open by the last
  // entry goes first, so that leaving the entry closes the one shown.
  destroyMenu(kRebootMenuTitle);
  // By now no earlier submenu with this title is left, so the title names just the one created
  // here.
  nim_comp::CMenuWnd* sub = openSubMenu(entry, kRebootMenuSkin, kRebootMenuTitle);
  if (!sub) return;
  // A closed reboot submenu leaves no window of its title behind.
  sub->AttachWindowClose([](ui::EventArgs*) {
    destroyMenu(kRebootMenuTitle);
    return true;
  });
  // These names share onBatchMenuItem with the main batch entries. The scheduled and task-detail
  // choices are exempt from its check for a synchronised operation; the immediate reboot is not.
  for (const char* item : {"menu_reboot_immediate", "menu_reboot_scheduled", "menu_reboot_task_detail"}) {
    ui::Control* choice = sub->FindControl(std::string(item));
    if (!choice) {
      LogError("MainForm::showBatchRebootMenu the skin lacks {}", item);
      continue;
    }
    // The chosen entry closes the whole menu chain (the kit's menus).
    choice->AttachClick(ToWeakCallback([this, name = std::string(item)](ui::EventArgs*) {
      onBatchMenuItem(name);
      return true;
    }));
  }
  sub->Show();
}

// ---------------------------------------------------------------- entries

std::vector<PadInfo> MainForm::batchSelection() {
  std::vector<PadInfo> pads;
  UserManager& users = UserManager::getInstance();
  auto lock = users.lock();
  auto& map = users.getPadInfoMap();
  for (int32_t id : users.getVisiblePadList()) {
    auto it = map.find(id);
    if (it == map.end() || !it->second) continue;
    // Equipment id 0 is the placeholder card, which stands for no phone and must not reach a
    // request.
    if (it->second->equipmentId == 0 || !it->second->selected) continue;
    pads.push_back(*it->second);
  }
  return pads;
}

void MainForm::onBatchMenuItem(const std::string& item) {
  // The entries refused during a synchronised operation.
  static const char* const kUnguarded[] = {"menu_batch_sort", "menu_reboot_scheduled", "menu_reboot_task_detail"};
  // True for each name that is not in kUnguarded. The three names listed there go on even while
  // checkSyncRunning answers true; everything else, an unknown name included, stops on the next
  // line.
  const bool guarded = std::none_of(std::begin(kUnguarded), std::end(kUnguarded),
                                    [&](const char* name) { return item == name; });
  if (guarded && checkSyncRunning()) return;
  const HWND owner = GetHWND();
  auto toast = [owner](const wchar_t* text) { nim_comp::Toast::ShowToast(text, kToastMs, owner); };

  // The entries handled first return before the ticked phones are read. Of these, the immediate
  // reboot does need phones, but its selection is checked in reqBatchPadCodes, after the user has
  // confirmed.
  if (item == "menu_batch_create") {
    reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_CREATE");
    openPurchasePage();
    return;
  }
  if (item == "menu_batch_task_list") {
    reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_TASK_LIST");
    // No navigation option stands for the task list.
    openPage(cef_control, 1, 5, "batchTask&parameter=");
    return;
  }
  if (item == "menu_batch_sort") {
    reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_WINDOW_SORT");
    arrangePadWindows();
    return;
  }
  if (item == "menu_reboot_immediate") {
    reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_RESTART_IMMEDIATELY");
    // The callback acts on Yes and ignores any other answer. It passes false, which reqBatchReboot
    // turns into a bindIP of "0".
    nim_comp::ShowMsgBox(
        owner,
        ToWeakCallback([this](nim_comp::MsgBoxRet ret, bool) {
          if (ret == nim_comp::MB_YES) reqBatchReboot(false);
        }),
        L"确定重启设备？", false, kTipsTitle, false, L"确定", false, L"取消", false);
    return;
  }
  if (item == "menu_reboot_scheduled") {
    reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_RESTART_SCHEDULED");
    MenuBase::openScheduledRebootForm(owner);
    return;
  }
  if (item == "menu_reboot_task_detail") {
    openScheduledRebootDetailForm();
    return;
  }

  // The entries that work on the ticked phones.
  struct Entry {
    const char* name;
    const char* event;  // null: none reported
  };
  // This table is also the list of names accepted from here on: an entry with a branch below but
  // no row here ends in the warning and does nothing.
  static const Entry kEntries[] = {
      {"menu_batch_rename", "PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_BATCH_RENAME"},
      {"menu_batch_renew", "PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_ONE_CLICK_NEW_DEVICE"},
      {"menu_batch_start", "PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_START_APP"},
      {"menu_batch_stop", "PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_STOP_APP"},
      {"menu_batch_delete", nullptr},
      {"menu_batch_authorize", "PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_CANCEL_AUTHORIZATION"},
      {"menu_batch_install", "PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_INSTALL_APP"},
      {"menu_batch_change_machine", "PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_CHANGE_CONFIGURATION"},
      {"menu_batch_reset", "PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_FACTORY_RESET"},
      {"menu_batch_capy_id", "PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_BATCH_COPY_ID"},
  };
  const Entry* entry = nullptr;
  for (const Entry& e : kEntries)
    if (item == e.name) entry = &e;
  if (!entry) {
    LogWarn("MainForm::onBatchMenuItem no such entry {}", item);
    return;
  }
  // Reported before the selection is checked, so clicks that are then refused count as well.
  if (entry->event) reportAnalyticsEvent(entry->event);

  // One copy serves all the checks and page routes below, so they agree with each other even if a
  // tick changes meanwhile.
  const std::vector<PadInfo> pads = batchSelection();
  if (item == "menu_batch_authorize") {
    // Refused as a whole when any ticked phone is not authorised to anyone.
    if (anyPad(pads, [](const PadInfo& pad) { return pad.authorizedUserId.empty(); })) {
      showNotice(owner, kNotAuthorised);
      return;
    }
  }
  if (item == "menu_batch_reset") {
    int64_t userId = 0;
    {
      // The id is copied in a short block of its own, so the lock is free again before the phones
      // are examined.
      auto lock = UserManager::getInstance().lock();
      userId = UserManager::getInstance().getUserInfo().userId;
    }
    // A phone another account shares with this user cannot be reset by it.
    for (const PadInfo& pad : pads) {
      // One such phone refuses the reset for the whole selection; the others are not reset without
      // it.
      if (!pad.authorizedUserId.empty() && isAuthorizedToUser(pad, userId)) {
        // Posted instead of shown at once, so this click handler returns before the notice comes
        // up.
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] { showNotice(GetHWND(), kOwnAuthorised); }));
        return;
      }
    }
  }
  // An empty selection also arrives here for the authorize and reset entries, since their checks
  // above find nothing to refuse in an empty list.
  if (pads.empty()) {
    showNotice(owner, kEmptySelection);
    return;
  }

  if (item == "menu_batch_rename") {
    // The text handed to the callback is ignored: reqBatchRename takes the new names from the
    // rename preview map in the user state.
    openBatchRenameForm(ToWeakCallback([this](const std::wstring&) { reqBatchRename(); }), L"批量重命名");
  } else if (item == "menu_batch_renew") {
    if (anyPad(pads, isBanned)) return toast(kBannedToast);
    reqBatchRenew();
  } else if (item == "menu_batch_start") {
    // For start, stop and uninstall no request is sent from here; the web page is told the phones
    // through its route.
    openWebPage(appPageRoute("batchAppstart", pads), L"启动应用", 600, 500);
  } else if (item == "menu_batch_stop") {
    openWebPage(appPageRoute("batchAppstop", pads), L"停止应用", 600, 500);
  } else if (item == "menu_batch_delete") {
    openWebPage(appPageRoute("batchAppuninstall", pads), L"卸载应用", 600, 500);
  } else if (item == "menu_batch_authorize") {
    // Sent straight away, without a question to the user.
    reqPadStopAuthorize();
  } else if (item == "menu_batch_install") {
    if (anyPad(pads, isBillingStopped)) return toast(kBillingToast);
    openUploadFileForm();
  } else if (item == "menu_batch_change_machine") {
    // The stopped-billing test comes first, so a selection that holds both a stopped and a banned
    // phone gets the billing message.
    if (anyPad(pads, isBillingStopped)) return toast(kBillingToast);
    if (anyPad(pads, isBanned)) return toast(kBannedToast);
    UserInfo user;
    {
      auto lock = UserManager::getInstance().lock();
      user = UserManager::getInstance().getUserInfo();
    }
    // One recoverable phone is enough to offer recovery. With three ticked phones of which one
    // qualifies, the form shows kSomeRecovery; with none it shows kNoRecovery. Which phones really
    // keep their data is settled phone by phone in reqBatchReplacement.
    const bool recoverable = std::any_of(pads.begin(), pads.end(),
                                         [&](const PadInfo& pad) { return isReplacementRecoverable(&pad, &user); });
    MenuBase::openReplacementForm(owner, recoverable, recoverable, recoverable ? kSomeRecovery : kNoRecovery,
                                  ToWeakCallback([this](bool confirmed, bool keepData) {
                                    if (confirmed) reqBatchReplacement(keepData, false);
                                  }));
  } else if (item == "menu_batch_reset") {
    // Asked after the checks above, because the reset wipes the phones' data. reqBatchReset then
    // reads the ticks again and applies its own checks.
    nim_comp::ShowMsgBox(
        owner,
        ToWeakCallback([this](nim_comp::MsgBoxRet ret, bool) {
          if (ret == nim_comp::MB_YES) reqBatchReset();
        }),
        L"确定要恢复出厂设置？云机数据将被清空，请谨慎选择！", false, kTipsTitle, false, L"确认", false, L"取消", false);
  } else if (item == "menu_batch_capy_id") {
    ui::GetWindowHost()->SetClipboardText(utf8ToWide(collectShortPadIds()));
    toast(kCopiedToast);
  }
}

void MainForm::onDeviceMenuItem(const std::string& item) {
  if (item == "menu_authorize_management") {
    reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_DEVICE_MANAGEMENT_AUTHORIZATION_MANAGEMENT");
    // Opened once the menu's own event has run to its end.
    nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] { openAuthorizeManagementForm(); }));
    return;
  }
  // Each branch sets the fixed front part of the route, ending in equipmentId=, and the shared
  // call at the end appends the ids. An unknown name returns before that call, so route is not
  // null there.
  const char* route = nullptr;
  if (item == "menu_transfer") {
    reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_DEVICE_MANAGEMENT_DEVICE_TRANSFER");
    route = "device/transfer&parameter=&equipmentId=";
  } else if (item == "menu_authorize") {
    reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_DEVICE_MANAGEMENT_DEVICE_AUTHORIZATION");
    route = "device/authorized&parameter=&equipmentId=";
  } else {
    LogWarn("MainForm::onDeviceMenuItem no such entry {}", item);
    return;
  }
  // Ids 7 and 12 are joined to "7,12" and encoded as one value. With nothing ticked the value is
  // empty and the page opens all the same.
  openWebPage(route + encodeQueryValue(equipmentIdList(batchSelection())), L"授权/转移", 984, 661);
}

// --------------------------------------------------------------- requests

void MainForm::reqBatchReboot(bool bindIP) { reqBatchPadCodes(kRebootPath, "reqBatchReboot", bindIP ? "1" : "0"); }

// The null leaves bindIP out of the body altogether, whereas a reboot sends it as "0" or "1".
void MainForm::reqBatchReset() { reqBatchPadCodes(kResetPath, "reqBatchReset", nullptr); }

void MainForm::reqBatchPadCodes(const char* path, const char* name, const char* bindIP) {
  // The confirmation box was open in the meantime, so the selection is read and checked again
  // here, whatever the menu entry found earlier.
  const std::vector<PadInfo> pads = batchSelection();
  if (pads.empty()) return showNotice(GetHWND(), kEmptySelection);
  // One phone with stopped billing refuses the whole request; the rest are not sent without it.
  if (anyPad(pads, isBillingStopped)) return showNotice(GetHWND(), kPoweredOff);
  Json::Value body(Json::objectValue);
  body["padCodes"] = padCodesOf(pads);
  if (bindIP) body["bindIP"] = bindIP;
  // Both callbacks take a copy of this string, because they run after this function has returned.
  const std::string what = name;
  HttpManager::GetInstance()->http_post_token(
      apiUrl(path), compactJson(body),
      ToWeakCallback([this, what](const Json::Value&) {
        LogDebug("MainForm::{} call  reqPadInfoAllList", what);
        // Reboot and reset are the two requests here that post this event; it goes out before the
        // fresh phone list is asked for.
        EventBus<>::getInstance().postEvent(EVENT_CLOSE_SELECTED_PAD);
        reqPadInfoAllList(false);
      }),
      ToWeakCallback([this, what](int code, const std::wstring& message) {
        LogWarn("MainForm::{} failed code={}", what, code);
        postErrorBox(message, true);
      }),
      true);
}

// Does not look at the ticked phones: every pair in the rename preview map is sent, so the map
// must be filled before this is called. The body is a bare array, not an object. A map holding 7
// with the name a-1 gives [{"equipmentId":7,"padNewName":"a-1"}].
void MainForm::reqBatchRename() {
  Json::Value body(Json::arrayValue);
  {
    // Held while the map is walked and released before the request is sent.
    auto lock = UserManager::getInstance().lock();
    for (const auto& [equipmentId, name] : UserManager::getInstance().getRenamePreviewMap()) {
      Json::Value entry(Json::objectValue);
      entry["equipmentId"] = equipmentId;
      entry["padNewName"] = name;
      body.append(std::move(entry));
    }
  }
  HttpManager::GetInstance()->http_post_token(
      apiUrl(kRenamePath), compactJson(body),
      ToWeakCallback([this](const Json::Value&) {
        LogDebug("MainForm::reqBatchRename call  reqPadInfoAllList");
        reqPadInfoAllList(false);
      }),
      ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("MainForm::reqBatchRename failed code={}", code);
        postErrorBox(message, true);
      }),
      true);
}

void MainForm::reqBatchRenew() {
  const std::vector<PadInfo> pads = batchSelection();
  if (pads.empty()) return showNotice(GetHWND(), kEmptySelection);
  Json::Value body(Json::objectValue);
  body["padCodes"] = padCodesOf(pads);
  const std::string json = compactJson(body);
  const std::wstring url = apiUrl(kRenewPath);
  // Called directly, as this function runs on the UI thread; the success callback does not, so it
  // has to post the matching call that hides the tip.
  ShowLoadingTips(true);
  // The log line gets the body after redactSecrets, while the request sends it unchanged.
  LogDebug("reqBatchRenew url={} json={}", wideToUtf8(url), redactSecrets(json));
  HttpManager::GetInstance()->http_post_token(
      url, json,
      ToWeakCallback([this](const Json::Value&) {
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] { ShowLoadingTips(false); }));
        reqPadInfoAllList(false);
      }),
      ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("MainForm::reqBatchRenew failed code={}", code);
        postErrorBox(message, true);
      }));
}

void MainForm::reqBatchReplacement(bool isSaveData, bool onlyBaiduHalvex) {
  const std::vector<PadInfo> pads = batchSelection();
  UserInfo user;
  {
    auto lock = UserManager::getInstance().lock();
    user = UserManager::getInstance().getUserInfo();
  }
  Json::Value list(Json::arrayValue);
  for (const PadInfo& pad : pads) {
    // With the flag set, phones whose supplierType is neither "1" nor "5" are dropped. The
    // change-machine entry passes false, so there every ticked phone stays.
    if (onlyBaiduHalvex && pad.supplierType != "1" && pad.supplierType != "5") continue;
    Json::Value element(Json::objectValue);
    element["equipmentId"] = pad.equipmentId;
    // The user's wish counts only where recovery is possible. If data is to be kept and phone 7 is
    // recoverable but phone 12 is not, 7 is sent with true and 12 with false.
    element["holdDataFlag"] = isSaveData && isReplacementRecoverable(&pad, &user);
    element["whetherNormalReplace"] = true;
    list.append(std::move(element));
  }
  // Tested after the filter, so the notice also appears when phones were ticked but none of them
  // passed it.
  if (list.empty()) return showNotice(GetHWND(), kEmptySelection);
  Json::Value body(Json::objectValue);
  body["equipmentList"] = std::move(list);
  const std::string json = compactJson(body);
  const std::wstring url = apiUrl(kReplacementPath);
  LogDebug("MainForm::reqBatchReplacement onlyBaiduHalvex={} isSaveData={} url={} json={}", onlyBaiduHalvex,
           isSaveData, wideToUtf8(url), redactSecrets(json));
  HttpManager::GetInstance()->http_post_token(
      url, json,
      ToWeakCallback([this](const Json::Value&) {
        // Both steps run in one posted task, so the loading tip is taken down before the result
        // form opens.
        nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] {
                                         ShowLoadingTips(false);
                                         openChangeMachineResultFrom();
                                       }));
        reqPadInfoAllList(false);
      }),
      ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("MainForm::reqBatchReplacement failed code={}", code);
        postErrorBox(message, true);
      }));
}

void MainForm::reqPadStopAuthorize() {
  Json::Value ids(Json::arrayValue);
  // The vector returned by batchSelection lives until the loop ends, so the references into it
  // stay valid. There is no test for an empty selection here; onBatchMenuItem has already refused
  // one.
  for (const PadInfo& pad : batchSelection()) ids.append(pad.equipmentId);
  Json::Value body(Json::objectValue);
  body["equipmentIds"] = std::move(ids);
  HttpManager::GetInstance()->http_post_token(
      apiUrl(kStopAuthorizePath), compactJson(body),
      ToWeakCallback([this](const Json::Value&) {
        LogDebug("MainForm::reqPadStopAuthorize call  reqPadInfoAllList");
        reqPadInfoAllList(false);
      }),
      ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("MainForm::reqPadStopAuthorize failed code={}", code);
        postErrorBox(message, false);
      }));
}

bool MainForm::isReplacementRecoverable(const PadInfo* pad, const UserInfo* user) {
  // The leading :: selects the free function, which takes the user first and the phone second;
  // without it the name would mean this member. A null phone or user counts as not recoverable.
  return pad && user && ::isReplacementRecoverable(*user, *pad);
}

// ---------------------------------------------------------- copy, arrange

std::string MainForm::collectShortPadIds() {
  // Every id is followed by a line break, the last one too, so ids a and b give "a\r\nb\r\n".
  // Phones with stopped billing are left out, and the text is empty if none remain.
  std::string text;
  UserManager& users = UserManager::getInstance();
  auto lock = users.lock();
  // A reference into the shared state and not a copy, so the lock has to last until the final id
  // has been built.
  const ServiceConfig& config = users.getServiceConfig();
  auto& map = users.getPadInfoMap();
  // Walks the selected list, where batchSelection walks the visible one, so the order and the set
  // of phones can differ from those of the other entries. The ticked flag of each record is still
  // tested.
  for (int32_t id : users.getSelectedPadList()) {
    auto it = map.find(id);
    if (it == map.end() || !it->second) continue;
    const PadInfo& pad = *it->second;
    // The placeholder card is no phone.
    if (pad.equipmentId == 0 || !pad.selected || pad.status == kBillingStopped) continue;
    text += shortPadId(config, pad) + "\r\n";
  }
  return text;
}

void MainForm::arrangePadWindows() {
  struct Placed {
    nim_comp::WindowEx* window;
    int32_t id;
    bool known;  // the phone has a record
    std::string name;
  };
  std::vector<Placed> windows;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    auto& map = users.getPadInfoMap();
    for (nim_comp::WindowEx* window : padWindows()) {
      // Stays 0 if the window's id cannot be parsed; the window then counts as having no record
      // and is placed after the known ones.
      int32_t id = 0;
      const bool parsed = ui::parseCardId(window->GetWindowId(), &id);
      auto it = parsed ? map.find(id) : map.end();
      const bool known = it != map.end() && it->second;
      // The name is copied so that the sort below can run without the lock.
      windows.push_back({window, id, known, known ? it->second->padName : std::string()});
    }
  }
  // By name in natural order, the higher id first among equal names;
  // windows whose phone has no record last.
  std::stable_sort(windows.begin(), windows.end(), [](const Placed& a, const Placed& b) {
    if (a.known != b.known) return a.known;
    if (a.known) {
      // compareNatural answers whether its first name comes before the second. When neither call
      // says so the names are equal and the id decides: ids 5 and 9 with the same name are placed
      // 9, then 5.
      if (compareNatural(a.name, b.name)) return true;
      if (compareNatural(b.name, a.name)) return false;
    }
    return a.id > b.id;
  });
  // The width of the monitor that the main window is on decides where a row of phone windows ends.
  const int monitorWidth = ui::GetWindowHost()->GetMonitorRect(GetWindowRect()).GetWidth();
  int x = 0;
  int y = 0;
  for (const Placed& placed : windows) {
    nim_comp::WindowEx* window = placed.window;
    window->MoveWindow(x, y);
    if (window->IsMinimized()) window->Restore();
    else if (!window->IsWindowVisible()) window->ShowWindow(true, true);
    window->ActiveWindow();
    // Measured after the restore above, since a minimised window would not report its normal size.
    const ui::UiRect rect = window->GetWindowRect(false);
    const int w = rect.GetWidth();
    const int h = rect.GetHeight();
    x += w;
    // Starts a new row when another window as wide as this one would not fit. With a 1920 pixel
    // monitor and windows of 400 by 800, x runs 400, 800, 1200, 1600; 1600 + 400 = 2000 is too
    // much, so the fifth window goes to x = 0, y = 800. The row height is that of the last window
    // in the row.
    if (x + w > monitorWidth) {
      x = 0;
      y += h;
    }
  }
}

// ------------------------------------------------------------------ forms

void MainForm::openBatchRenameForm(std::function<void(const std::wstring&)> done, const std::wstring& title) {
  // The callback moves into the form, so the caller's work happens when the form calls it, not
  // when this function returns.
  showModal(GetHWND(), new BatchRenameForm(std::move(done), title), window_class::kBatchRenameForm, kFormStyle,
            "MainForm::openBatchRenameForm");
}

void MainForm::openChangeMachineResultFrom() {
  showModal(GetHWND(), new ChangeMachineResultFrom(), window_class::kChangeMachineResultFrom, kFixedFormStyle,
            "MainForm::openChangeMachineResultFrom");
}

void MainForm::openScheduledRebootDetailForm() {
  // Reported here and not in onBatchMenuItem, which calls this without an event of its own.
  reportAnalyticsEvent("PC_CLICK_CLOUD_MACHINE_BATCH_OPERATION_RESTART_SCHEDULED_TASK_DETAIL");
  ScheduledRebootDetailForm::Open(GetHWND());
}

void MainForm::openUploadFileForm() {
  showModal(GetHWND(), new UploadFileForm(), window_class::kUploadFileForm, kFormStyle,
            "MainForm::openUploadFileForm");
}

void MainForm::openAuthorizeManagementForm() {
  // onDeviceMenuItem calls this from a posted task, so the menu's click handler has returned by
  // the time the form opens.
  showModal(GetHWND(), new AuthorizeManagementForm(), window_class::kAuthorizeManagementForm, kFixedFormStyle,
            "MainForm::openAuthorizeManagementForm");
}
