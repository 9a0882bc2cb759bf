// What every item that shows one phone (the card, and later the list rows)
// shares: the right-click menu of the phone with its group submenu, and the
// single-phone operations behind its entries. Each operation posts an event
// for the main window, opens a form, or confirms and sends one request; a
// request's success asks the main window to reload the phone list
// (EVENT_REQ_PADINFOLIST), its failure shows the service's message.
//
// Threads: the menus, the handlers and the openers run on the UI thread.
// Request callbacks run on an HTTP worker; they touch no control and post
// their visible work to the UI thread. Every closure that can outlive the
// menu (confirmations, form callbacks, request callbacks, posted tasks) is
// bound weakly to the item and is dropped once the item is gone.
//
// The operate-info map is read on the UI thread only: an item parses its
// reply on the worker into a new map and hands it over with the menu task
// (setOperateInfos), so no map is written while a menu reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/json.h>

#include "app/core/user_manager.h"
#include "app/device_ops/replacement_form.h"
#include "platform/kit/nbase/callback.h"
#include "platform/kit/ui/ui.h"

namespace nim_comp {
class CMenuWnd;
}

// One operation the service allows for a phone (an element of
// "data"."operateInfos" of the operate-info reply).
struct OperateInfo {
  std::string opType;
  bool canShow = false;
  bool canClick = false;
  std::string opTip;       // kept, not shown
  std::string clickToast;  // kept, not shown
};

using OperateInfoMap = std::unordered_map<std::string, OperateInfo>;

class MenuBase : public virtual nbase::SupportWeakCallback {
 public:
  // The skins of the menus (below the theme folder).
  static constexpr const wchar_t* kCardMenuSkin = L"vexa/card_menu.xml";
  static constexpr const wchar_t* kGroupMenuSkin = L"vexa/group_list_menu.xml";
  static constexpr const wchar_t* kGroupItemSkin = L"vexa/menu/group_list_menu_item.xml";
  // The group submenu's title, by which it is found again.
  static constexpr const wchar_t* kGroupMenuTitle = L"MenuWnd";
  static constexpr int kToastMs = 2000;

  static constexpr const char* kOperateInfoPath = "/vantorix/api/userEquipment/getEquipmentOperateInfo";
  static constexpr const char* kMoveGroupPath = "/vantorix/api/userPadGroup/operateUserPadGroup";
  static constexpr const char* kRebootPath = "/vantorix/api/padManage/padReboot";
  static constexpr const char* kRenamePath = "/vantorix/api/userEquipment/updateUserEquipment";
  static constexpr const char* kResetPath = "/vantorix/api/padManage/padReset";
  static constexpr const char* kLocalResetPath = "/vantorix/api/padManage/localPadReset";
  static constexpr const char* kStopAuthorizePath = "/vantorix/api/userEquipment/stopEquipmentAuthorize";
  static constexpr const char* kReplacementPath = "/vantorix/api/vcCloudOper/replacement";
  static constexpr const char* kLocalReplacementPath = "/vantorix/api/vcCloudOper/replacementLocal";
  static constexpr const char* kZoneChangePath = "/vantorix/api/userEquipment/getZoneChangeEquipment";

  MenuBase();
  ~MenuBase() override;

  // The item's phone (the record the user state keeps).
  virtual std::shared_ptr<PadInfo> padInfo() = 0;
  // The window that holds the item: the parent of every message box, toast
  // and modal form of the operations.
  virtual HWND getHostWindow() = 0;
  // The item's operate-info request, which ends in showCardMenu.
  virtual void reqOperateInfo() {}

  // The operate-info request of a phone, shared by every item: a GET with
  // the session headers; the reply is parsed on the worker (onOperateInfo)
  // and its map handed to showMenu on the UI thread; a failure's message
  // goes to onShowError on the UI thread. Every callback and posted task is
  // bound weakly to the item.
  void getOperateInfo(int32_t equipmentId);
  // Worker thread.
  void onOperateInfo(const Json::Value& reply);
  void onOperateInfoFailed(int code, const std::wstring& message);
  // UI thread: swaps the map in and opens the card menu.
  void showMenu(OperateInfoMap infos);
  // UI thread: the failure in an information box over the host window.
  void onShowError(const std::wstring& message) { infoBox(message); }

  // Builds and shows the card menu for the item's phone. UI thread.
  void showCardMenu();
  // Shows the group submenu beside the "menu_move" entry (one at most).
  void showGroupMenu(ui::EventArgs* args);

  // The requests; each is sent from the UI thread.
  void reqMoveGroup(int32_t equipmentId, int32_t groupId);
  void reqReboot(const std::string& padCode);
  void reqRename(const std::string& newName);
  void reqReset(const std::string& padCode);
  void reqStopAuthorize();
  void reqReplacement(bool keepData);
  void reqZoneChange();
  // Asks the main window to reload the phone list.
  static void postReqPadInfoList();

  // The operate-info reply's "data"."operateInfos" as a new map (a later
  // element replaces an earlier one of the same opType; elements that are
  // not objects are skipped). Any thread.
  static OperateInfoMap parseOperateInfos(const Json::Value& reply);
  // Swaps a parsed map in. UI thread.
  void setOperateInfos(OperateInfoMap infos) { operateInfos.swap(infos); }
  // The entry of an opType; an empty one (both flags false) when absent.
  OperateInfo operateInfo(const std::string& opType) const;

  // Whether the phone's own window is open (the window kit's registry, by
  // the class of its supplier type and the decimal equipment id).
  static bool isPadWindowOpen(const PadInfo& pad);

  // The forms other areas make, opened the one way every caller shares.
  // Each is created over the parent with its class name as window name,
  // centred and shown modal to the parent. UI thread.
  static void openRenameForm(HWND parent, std::function<void(const std::wstring&)> done, const std::wstring& title,
                             const std::wstring& initialText);
  // showSplit adds the counts of the ticked phones (the batch replacement).
  static void openReplacementForm(HWND parent, bool showChoice, bool showSplit, const std::wstring& text,
                                  ReplacementForm::Callback callback);
  // A new scheduled-reboot form each time; it works on the phones ticked for
  // batch operations. Without an owner (a card's menu) it is a window of its
  // own; with one (the main window's batch menu) it is layered and modal
  // over it, so the ticks it counts cannot change behind it.
  static void openScheduledRebootForm(HWND owner = nullptr);
  // The region-change window of the item's phone, modal to its window.
  void openChangeRegionForm();

  // Tests watch the openers (the name of the opener and the phone's
  // equipment id), also those whose forms are not in this program yet. UI
  // thread.
  using OpenerHook = std::function<void(const std::string& opener, int32_t equipmentId)>;
  static void setOpenerHookForTesting(OpenerHook hook);
  static void notifyOpener(const std::string& opener, int32_t equipmentId);

 protected:
  OperateInfoMap operateInfos;

 private:
  struct MenuFacts;
  // The item's phone as it is now, read under the user-state lock; false
  // when the item has none.
  bool currentPad(PadInfo* out);
  // A device or configuration change: the service allows the click and the
  // phone's window is closed (else the text in a box). Fills pad.
  bool changeAllowed(const char* opType, const wchar_t* windowOpenText, PadInfo* pad);
  void setUpEntries(nim_comp::CMenuWnd* menu, const MenuFacts& facts);
  void onCopy(const std::string& shortId);
  void onReboot();
  void onRegionChange();
  void onReplacement();
  void onCancelAuthorize();
  void onRenew();
  void onRename();
  void onReset();
  void onDeviceChange();
  void onConfigChange();
  void onMoveLeave();

  // Shows an information box (one "STRING_OK" button) over the host window.
  void infoBox(const std::wstring& text);
  // Shows a confirmation; the first button runs yes (bound weakly).
  void confirm(const std::wstring& text, const std::wstring& yes, std::function<void()> onYes);
  // POSTs a body; on success runs onOk on the worker (may be empty) and
  // posts the reload, on failure shows the message.
  void post(const char* path, const Json::Value& body, std::function<void()> onOk = nullptr);
  // Failure callback of every request: the message in an information box.
  std::function<void(int, const std::wstring&)> failureBox(const char* what);
};
