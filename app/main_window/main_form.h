// The main window: the program's one top-level window after sign-in. The
// sign-in window opens it (MainForm::open, through the opener the program
// registers); it lives until the program ends or restarts itself.
//
// This header holds every member of the window. main_form.cc is the frame
// (construction, start-up, navigation, the close choice, how the window
// ends, the shared guards); each other part of the window adds its
// operations in a source file of its own and its start-up work, event
// subscriptions and handlers at their place in InitWindow.
//
// Threads: the window, its controls and its handlers live on the UI thread
// (thread 0). Work that outlives a control (posted tasks, event-bus
// handlers, request callbacks) is bound weakly to the window and does
// nothing once it is gone. Event-bus handlers run on the posting thread
// under the bus's lock: they only post their work (subscribeOnUi) or make
// one short call (subscribeOnPoster).
//
// Ending: every way out is a close message (the close choice through
// EVENT_APP_EXIT, restartProcess, the tray menu's exit). OnClose destroys
// every registered window and stops every phone session; the destructor
// removes the subscriptions and asks the browser manager to end the
// program's loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/core/event_bus.h"
#include "app/core/thread_ids.h"
#include "app/core/user_manager.h"
#include "app/phone_list/pad_list_host.h"
#include "app/files/version_info.h"
#include "platform/kit/nbase/nbase.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/ui.h"
#include "platform/win/clipboard.h"
#include "platform/win/tray.h"

namespace nim_comp {
class CefControlBase;
class CMenuWnd;
}  // namespace nim_comp
namespace ui {
class TileBoxList;
}
namespace Json {
class Value;
}
class PadListItemNew;

// How the window first appears on a screen of W x H pixels at a DPI scale
// (percent): full screen (maximised) or centred at the skin's size. The
// logical size (lw, lh) is the screen in 96-dpi units.
struct ScreenFit {
  bool fullScreen = false;
  // Full screen because the logical size is below the window's need while
  // the pixel size alone would have allowed the normal size.
  bool notEnoughRoom = false;
  int logicalWidth = 0;
  int logicalHeight = 0;
};
ScreenFit computeScreenFit(int width, int height, int scalePercent);

class MainForm : public ui::WindowImplBase, public PadListHost {
 public:
  static constexpr const wchar_t* kClassName = L"MainForm";
  static constexpr unsigned kIconResource = 108;
  // The window's need in 96-dpi units; below it the window goes full screen.
  static constexpr int kNeedWidth = 1540;
  static constexpr int kNeedHeight = 900;
  // The side navigation, in index order (selectNavOption).
  static constexpr int kNavCount = 4;
  // The tray menu's commands.
  static constexpr int kTrayShowCommand = 1127;
  static constexpr int kTrayExitCommand = 1126;

  MainForm();
  ~MainForm() override;

  std::wstring GetWindowClassName() const override { return kClassName; }
  std::wstring GetSkinFolder() override { return L"vexa"; }
  std::wstring GetSkinFile() override { return L"main_form.xml"; }
  void InitWindow() override;
  LRESULT OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;

  // Creates the window with no parent (title "MainForm", caption, system
  // menu, sizing frame, minimise box; not layered), centres it unless it
  // went full screen, shows and activates it. The sign-in window reaches it
  // through its opener.
  static MainForm* open();

  // --- the frame (main_form.cc) ---
  // Start-up: the screen fit on the primary monitor at the kit's scale.
  void fitToScreen();
  // Selects the side-navigation option of that index (0 "btn_cloud",
  // 1 "btn_add", 2 "btn_space", 3 "btn_activation") and unselects the
  // others, without events; any other index clears all four.
  void selectNavOption(int index);
  // A navigation option's select handler starts with this: while a
  // synchronised operation runs it shows the guard's toast, unselects the
  // option again without events and answers true (the handler stops).
  bool refuseNavDuringSync(int index);
  // The guard of every action refused during a synchronised operation:
  // true, after the toast "正在同步操作中，请先关闭同步操作", while it runs.
  bool checkSyncRunning();
  // Creates a form as a child of this window (caption, system menu, sizing
  // frame, minimise box), centres it and shows it modal over this window;
  // false, and the form deleted, when it cannot be made.
  bool openModal(ui::WindowImplBase* form, const wchar_t* className, bool layered, const char* opener);
  // Keeps currentMenu pointing only at a menu that is still open.
  void watchMenuClose(nim_comp::CMenuWnd* menu);
  // A menu of the window at an anchor (its top-left corner, moved to stay on
  // the screen), kept as the current menu until it closes; null when it
  // could not be made.
  nim_comp::CMenuWnd* openWindowMenu(const wchar_t* skin, const wchar_t* title, ui::UiPoint anchor,
                                     HWND owner = nullptr);
  // An open popup menu of the kit by its title, or null.
  static ui::Window* findMenu(const wchar_t* title);
  // Where a menu opens below a control of this window (screen
  // coordinates): its bottom, 90 (scaled) left of its middle.
  ui::UiPoint menuPointBelow(ui::Control* control) const;
  // "btn_main_close": the remembered choice, or the question.
  void onMainCloseClick();
  // Ends the repeated refresh and posts EVENT_APP_EXIT (which closes the
  // window).
  void exitApp();
  // Starts a new copy of the program and closes this window; when the copy
  // cannot be started the window comes back with an error box.
  void restartProcess();
  // GET the object-storage token of supplier "5" into ServiceConfig.
  void reqStsToken();
  // EVENT_TOKEN_EXPIRE, EVENT_NETWORK_ERROR, EVENT_CLOSE_SELECTED_PAD.
  void showSessionExpiredBox();
  void showNetworkErrorBox(const std::wstring& text);
  // The service answered again: the network box, if open, closes and the
  // latch goes down, as when the user closes it.
  void takeBackNetworkErrorBox();
  // The text of the last network box shown (UI thread).
  std::wstring networkBoxText;
  void closeSelectedPadWindows();

  // --- tray (main_form_tray.cc) ---
  // Shows the tray icon and hides the window; where the desktop has no
  // status area the window is minimised instead, so it can be found again.
  void addTrayIcon();
  // Removes the icon and brings the window back; nothing without an icon.
  void removeTrayIcon();
  // The status area holding the icon went away (false) or one took the
  // icon again (true): a window hidden in the tray is shown, since nothing
  // else would lead to it; the icon stays for the tray that comes.
  void onStatusAreaChange(bool present);
  // The window sits in the tray out of sight (hidden, or minimised where
  // there is no status area), as opposed to shown with its icon kept.
  bool outOfSightInTray();
  // The close box's choice that keeps the program running: to the tray
  // where the desktop has one, else minimising.
  static std::wstring trayChoiceText();
  // The settings page's close choice named as the close box names it.
  void showCloseChoiceText();
  void onTrayCommand(int command);
  // The window procedure: clipboard changes, the hot key, the tray's
  // message, the caption's maximise state, Enter and F5, a group drag.
  LRESULT HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
  // Ends the hot key, the clipboard watch and the tray icon with the window.
  void OnFinalMessage(HWND hWnd) override;
  // The tray's message (lParam the mouse message): 513 brings the window
  // back, 516 opens the tray menu at the cursor. Returns 0.
  LRESULT onTrayMessage(LPARAM lParam);
  // Start-up: the hot key Alt+X and the clipboard watch, each delivering its
  // message to this window; the caption's maximise and restore buttons.
  void watchDesktop();
  static constexpr UINT kTrayMessage = WM_USER + 101;
  static constexpr int kHotKeyId = 1;
  // Clipboard content carrying this marker is a password manager's secret
  // and stays out of the history.
  static constexpr const char* kPasswordHintTarget = "x-kde-passwordManagerHint";

  // --- phone-list refresh and configuration (main_form_refresh.cc) ---
  // The refresh gate and the phone-list request (any thread). A call while
  // a request is under way only opens the gate again and shows "刷新的太频繁了".
  // One list runs at a time: a call with the gate open while the last list
  // still arrives, or its keys and sessions are still asked for, is sent
  // once that refresh has ended. A refresh that has moved nothing (no byte
  // of its requests, no step) for kRefreshLostMs counts as lost and the
  // call sends a new one.
  void reqPadInfoAllList(bool ownThread);
  // After a list reply (worker thread): keys for the supplier-"5" phones
  // that need them, then sessions for the supplier-"1" phones, then the
  // card rebuild.
  void renewPadCredentials();
  void reqSecurityToken(const Json::Value& padCodes);
  void renewBaiduSessions();
  void reqBaiduSecurityToken(const Json::Value& padCodes, const std::string& tag);
  // The expiry reminder from expiringCount (UI thread).
  void updateExpiryReminder();
  void reqUserInfo();
  void showUserInfo();
  void reqCommonConfig();
  void reqSystemConfig(const std::string& configKey);
  // Synchronous, on the UI thread.
  void reqCvmStatusConfig();
  // Thread 0: every card shows its status again (the status texts landed).
  void refreshCardStatusTexts();
  void reqUserPopups();
  void showActivityImage(const std::string& url);
  // Openers of the popup forms.
  void openActivityForm(const std::string& imageUrl, const std::string& activityCode);
  void openNoticeForm(const std::string& title, const std::string& content);
  // A rebuild at once (UI thread, in
  // main_form_cards.cc): the cards, the group tree and the lists follow the
  // phone list at once; opens the gate. A rebuild under way in steps is
  // finished first.
  void buildPadCards();
  // The same rebuild in steps, as a refresh runs it (UI thread): the first
  // step drops the cards of phones that left the list, the next ones make
  // the controllers and cards of new phones a share at a time, held back
  // from the card area; one hands them over and sorts the phone list, and
  // the last puts the cards in that order and brings the cards, the group
  // tree and the lists in line, in one go. So what the window shows
  // between two steps is the list as it was before (less the phones gone),
  // never a half-made one. A list of the same phones in the same order is
  // shown in two steps more: the cards, then the rows. Starts a rebuild
  // when none is under way; false once it is done.
  bool buildPadCardsStep();
  // Sorts the listed phones in the cards' order (any thread but with the
  // user-state lock free), so the rebuild on the UI thread finds them in
  // order.
  void sortListedPhones();
  // The repeated refresh on thread 1 (any earlier repetition ends).
  void startRefreshTimer();
  // Start-up: the account and configuration requests, the popups, then the
  // loading tips and the first phone-list request (on the phone-list thread).
  void reqStartupConfig();
  static constexpr int64_t kRefreshPeriodMs = 30000;
  // Longer than a request of the refresh may move nothing and still be
  // alive: the two minutes its answer may take to begin
  // (HttpManager::kSlowAnswerWaitS). Every such request ends by itself, and
  // its end ends the refresh; this catches one that never calls back.
  static constexpr int64_t kRefreshLostMs = 150000;
  // The watchdog's clock in ms (steady); tests put their own.
  std::function<int64_t()> refreshClock;

  // --- card area, sorting and selection (main_form_cards.cc) ---
  // The card size for a monitor width in pixels at a DPI scale (percent),
  // an orientation (0 portrait, 1 landscape) and a size class (0 big to 3
  // super small), in 96-dpi units: the kit scales them.
  struct CardSize {
    int width = 0;
    int height = 0;
    int margin = 0;
  };
  static CardSize computeCardSize(int monitorWidth, int scalePercent, int direction, int scale);
  // Rebuilds the visible list from the phone list by page, search, batch
  // search and quick filter, then refreshes the card area.
  void filterPadList(bool rebuildList) override;
  // Chooses the page of "tabbox_result", sizes the cards, shows the cards
  // of the visible phones and hides the others (their previews paused or
  // stopped as out of view), then posts EVENT_SELECT_ITEM.
  void refreshCardArea(bool rebuildList);
  // The rows of the device list's current page brought in line with the
  // visible list.
  void refreshDeviceList();
  // EVENT_SELECT_ITEM: the two selection check boxes and the count.
  void refreshSelectionState();
  // The selection controls: "chk_all" (select true: tick every visible
  // phone; false: untick them), "btn_cancel", "chk_counter_election"
  // (invert). During a synchronised operation each only puts its check box
  // back.
  void onSelectAll(bool select);
  void onCancelSelection();
  void onInvertSelection(bool select);
  // "btn_view": the view menu below the button; the size submenu beside its
  // "menu_view" entry.
  void onViewClick();
  void showViewMenu(ui::UiPoint at);
  void showViewSizeMenu(ui::Control* entry);
  // Orientation always refreshes; a size class equal to the current one
  // changes nothing. Both are kept in the settings.
  void setCardDirection(int direction);
  void setCardScale(int scale);
  // The card list scrolled or changed size: the previews follow once the
  // changes have stopped for half a second.
  void onCardViewChange();

  // --- embedded pages and the page bridge (main_form_pages.cc) ---
  // The address of a service page: the H5 base, then
  // "/pc-web/navigationPage?parameterUrl=" and the route as given (values
  // that come from outside are percent-encoded by the caller).
  static std::string pageUrl(const std::string& route);
  // Loads the route into a browser view, shows that page of "tabbox_main"
  // and selects the navigation option of that index (any other clears all).
  void openPage(nim_comp::CefControlBase* view, int page, int navIndex, const std::string& route);
  // The cloud-space view's browser and page. The view is hidden at start,
  // and the browser runtime's first view holds the UI thread for hundreds
  // of milliseconds: the engine's module is loaded on a thread of its own
  // as the window initialises, and the browser is made (in two steps the
  // window answers between) once the first cards have had time to start
  // their previews (or after a longer wait when no phone list came), or at
  // once when the page is shown.
  void scheduleCloudSpaceBrowser(int64_t delayMs);
  static constexpr int64_t kCloudBrowserAfterCardsMs = 2000;
  static constexpr int64_t kCloudBrowserLatestMs = 5000;
  bool cloudBrowserAfterCards = false;
  // The purchase page in "cef_control".
  void openPurchasePage();
  // The activation page in "cef_control_activation" (also the more menu's).
  void openActivationPage();
  // The coupon history in the web window (the more menu's), with its
  // analytics event.
  void openCouponPage();
  // A service page in the web window, modal over this window.
  void openWebPage(const std::string& route, const std::wstring& title, int width, int height);
  // The safety-password form, modal over this window.
  void openModifySafeForm();
  // "btn_chat": fetches the customer-service address and opens it in the
  // user's browser; one request at a time, given up after
  // kCustomerServiceTimeoutMs.
  void onCustomerServiceClick();
  // The one outcome of a customer-service request that counts: the first
  // to arrive while its pending flag is still set.
  void finishCustomerService(const std::shared_ptr<bool>& pending, const std::string& address,
                             const std::wstring& error);
  // The address the customer-service page opens at: the service's address
  // with the client's marker and the user id added to its query, before any
  // fragment. Empty when the address is not an http(s) one.
  static std::string customerServiceAddress(const std::string& address, int64_t userId);
  static constexpr int64_t kCustomerServiceTimeoutMs = 30000;

  // --- synchronised operation (main_form_sync.cc) ---
  // "chk_sync" follows the state: its select handler unticks it at once
  // and only startSync ticks it; its unselect handler ticks it again and
  // only stopSync unticks it. So a refusal or a "取消" leaves it as the
  // state says.
  // Switch-on: the checks over the ticked visible phones, then the question
  // (unless "sync_start"), then startSync.
  void onSyncChecked();
  // Switch-off: the question (unless "sync_stop"), then stopSync.
  void onSyncUnchecked();
  // On for the recorded supplier type: for "1" one task per visible phone
  // on the next of kSyncTaskThreads puts each ticked, running, billable
  // supplier-"1" phone on its large stream; "5" changes no stream.
  void startSync();
  // Off: the box and the group tree back, the supplier-"1" streams back to
  // preview, the state cleared, the windows of ticked phones destroyed and
  // the cards refreshed. Also on EVENT_STOP_SYNC.
  void stopSync();
  // Posts to thread 1 the return of the ticked supplier-"1" phones of the
  // visible list to their preview ("window_colse_sysn" 0: a phone whose
  // window is still open is told EVENT_CLOSE_SYNC instead).
  void restoreSyncStreams();
  // updateControls on the card of every visible phone with a controller,
  // in the order of the phone list.
  void refreshSyncCards();
  static constexpr int kSyncMinPhones = 2;
  static constexpr int kSyncMaxPhones = 500;
  // The threads the start tasks take in turn, by one process-wide counter:
  // the first task of the process goes to thread 2.
  static constexpr int kSyncTaskThreads[] = {2, 3, 4, 5, 12, 13, 14, 15, 16, 17, 18};
  // The thread of the next start task (counts it).
  static int nextSyncTaskThread();
  static void resetSyncTaskCounterForTesting();
  // --- the account and settings page, the more menu (main_form_settings.cc) ---
  // Start-up: every option group from the settings store (no events), the
  // quality list, the version text, then the handlers.
  void initSettingsPage();
  // The close box's answer: "app_exit" (the do-not-ask box) and
  // "setting_exit" (0 exit, 1 to the tray), shown on the settings page too.
  void storeCloseChoice(bool remember, int choice);
  // The four size options and the width field: enabled or not; disabling
  // also unselects the options (no events) and hides the field.
  void setWindowSizeOptionsEnabled(bool enabled);
  // Stores the width field's digits as "window_custom_width", kept within
  // kMinCustomWidth..kMaxCustomWidth (an empty field counts as
  // kDefaultCustomWidth; a number beyond 32 bits changes nothing).
  void applyCustomWidth();
  // Removes every remembered phone-window place and makes every
  // do-not-ask-again question ask again; no key mapping is left.
  void clearCache();
  // "btn_setting": the more menu below the button (one at a time).
  void onSettingClick();
  void showMoreMenu(ui::UiPoint at);
  // Sign out: no automatic sign-in, no stored session, the program again.
  void signOut();
  // The account forms, modal over this window.
  void openModifyPasswordForm();
  void openModifyPhoneForm();
  void openSwitchAccountsForm();
  static constexpr int kMinCustomWidth = 160;
  static constexpr int kMaxCustomWidth = 999;
  static constexpr int kDefaultCustomWidth = 320;

  // --- the update check (main_form_update.cc) ---
  // Asks the service for the desktop client's newest version; manual: the
  // user asked (an up-to-date answer is then shown).
  void reqCheckForceUpdate(bool manual);
  // The decision on thread 0.
  void onUpgradeInfo(bool manual, const VersionInfo& version);
  // The update window, modal over this window.
  void openUpgradeForm(const VersionInfo& version);
  // The app channel's download link, shown as a QR code on the settings page.
  void reqCheckUpdateInfo();
  void showAppDownloadQr(const std::string& downloadUrl, const std::string& md5);
  // Where the QR picture of a package digest lives in the cache folder;
  // empty for anything but 32 hex digits.
  static std::wstring downloadQrPath(const std::string& md5);

  // --- the side-bar editor (main_form_sidebar.cc) ---
  // Start-up: the display options and the preview row.
  void initSideBarEditor();
  // Builds the preview row again for the stored display mode and order.
  void rebuildSideBarList();
  // Stores the default order (sections 1 to 10) and rebuilds the row.
  void resetSideBarOrder();
  // A preview's events: press, release and the move that starts a drag.
  bool onSideBarPreviewEvent(ui::EventArgs* args);
  // Ends a drag: the preview goes where the cursor is, or back.
  LRESULT OnLButtonUp(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) override;

  // --- batch operations and device-management menus (main_form_batch.cc) ---
  // Where "btn_batch" and "btn_authorized" open their menus: under the
  // button, 80 scaled pixels left of its middle (screen coordinates).
  ui::UiPoint menuAnchor(ui::Control* button) const;
  // The two menus at an anchor, or the open one shown again.
  void showBatchMenu(ui::UiPoint anchor);
  void showDeviceMenu(ui::UiPoint anchor);
  // The submenus beside their entry of the batch menu: the groups (one at
  // most) and the reboot choices (made anew each time).
  void showBatchGroupMenu(ui::Control* entry);
  void showBatchRebootMenu(ui::Control* entry);
  // What an entry of the batch menu, its reboot submenu or the device menu
  // does when chosen, by the entry's name.
  void onBatchMenuItem(const std::string& item);
  void onDeviceMenuItem(const std::string& item);
  // The phones the batch items act on: the ticked records of the visible
  // list in its order, placeholder left out, copied under the user-state
  // lock (UI thread).
  std::vector<PadInfo> batchSelection();
  // The batch requests, each built from the batch selection taken when it
  // is called (the rename from the rename preview map). Replies come on a
  // worker; what they show is posted to the UI thread.
  void reqBatchReboot(bool bindIP);
  void reqBatchReset();
  void reqBatchRename();
  void reqBatchRenew();
  void reqBatchReplacement(bool isSaveData, bool onlyBaiduHalvex);
  void reqPadStopAuthorize();
  // Whether a replacement of the phone may keep its data; false when either
  // record is missing.
  static bool isReplacementRecoverable(const PadInfo* pad, const UserInfo* user);
  // The short ids of the ticked phones of the whole list (billing-stopped
  // ones left out), one "\r\n"-ended line each.
  std::string collectShortPadIds();
  // Lays the open phone windows out in rows across the monitor of the main
  // window, ordered by phone name.
  void arrangePadWindows();
  // The forms the batch items open, modal over this window.
  void openBatchRenameForm(std::function<void(const std::wstring&)> done, const std::wstring& title);
  void openChangeMachineResultFrom();
  void openScheduledRebootDetailForm();
  void openUploadFileForm();
  void openAuthorizeManagementForm();

  // Subscribes to an event of the bus with these payload types and records
  // the subscription. subscribeOnUi posts the handler to the UI thread,
  // dropped when the window is gone; subscribeOnPoster runs it at once on
  // the posting thread while the window lives.
  template <typename... Args, typename Fn>
  void subscribeOnUi(const char* name, Fn fn) {
    std::weak_ptr<nbase::WeakFlag> flag = GetWeakFlag();
    int id = EventBus<Args...>::getInstance().addEvent(name, [flag, fn](Args... args) {
      nbase::ThreadManager::PostTask(kThreadUI,
                                     nbase::WeakCallback<nbase::StdClosure>(flag, [fn, args...] { fn(args...); }));
    });
    subscriptions.push_back({name, id});
  }
  template <typename... Args, typename Fn>
  void subscribeOnPoster(const char* name, Fn fn) {
    std::weak_ptr<nbase::WeakFlag> flag = GetWeakFlag();
    int id = EventBus<Args...>::getInstance().addEvent(name, [flag, fn](Args... args) {
      if (flag.lock()) fn(args...);
    });
    subscriptions.push_back({name, id});
  }

  // --- group tree (main_form_groups.cc) ---
  // Page 2 of the device list: one group row per group in the group order
  // with its phone rows. The full rebuild follows every phone-list refresh;
  // the update keeps existing rows in place, drops rows of vanished groups
  // and moved or vanished phones and appends new ones. Either ends a group
  // drag under way first.
  void buildGroupTree();
  void updateGroupTree();
  // A group operation: 0 the group menu's "menu_pay", 1 create (id 0),
  // 2 rename, 3 move the ticked visible phones into group id. Success
  // unticks and hides those phones and reloads the phone list; a failure
  // shows the service's message.
  void reqUpdateGroup(const std::string& groupName, int32_t groupId, int operateType) override;
  // Sends the group order ("sort" 1..n).
  void reqSaveGroupSort();
  // While a group row is held: the row under the cursor (screen
  // coordinates, y only) turns grey as the drop target, unless it is the
  // held group or the first row.
  void onGroupDragMove(ui::UiPoint screenPoint);
  void endGroupDrag() override;
  // A held group row released at point (client coordinates): the group
  // takes the index of the row there (not the first row), the default
  // group goes back to the front, the tree is built again and the order
  // sent.
  void dropGroup(int32_t groupId, ui::UiPoint point) override;
  // The expand-all button before a new-group button (once; none without
  // that button).
  void createExpandAllButton(const wchar_t* newGroupButton, ui::ButtonBox*& member, const wchar_t* buttonName);
  void onExpandAllClick();
  void setAllGroupsExpanded(bool expanded);
  bool allGroupsExpanded();
  // Shown on page 2 with groups; the text and arrow follow the fold state.
  void updateExpandAllButton() override;
  // "btn_new_group1" and "btn_new_group2": the name dialog, then create.
  void onNewGroupClick();
  void onNewGroupOk(const std::wstring& name);
  // EVENT_UPDATE_GROUP_LIST: the phone rows and each group's tick box.
  void refreshGroupChecks();

  // --- device lists, search, filter and sort (main_form_lists.cc) ---
  // The flat lists of pages 0, 1 and 3 from the visible list; rows that
  // stay keep their place.
  void updateAllList();
  void updateAuthorizedList();
  void buildSearchResultList();
  // The page options.
  void onTabAll();
  void onTabAuthorized();
  void onTabGroup();
  // The search box and the batch search.
  void onSearchTextChange();
  void onClearSearch();
  void onGotoBatchSearch();
  void onBatchSearch();
  void onBatchClean();
  void onSearchBack();
  // The filter menu below "btn_filter" and its device-type submenu.
  void onFilterClick();
  void onFilterLeave();
  void showFilterMenu(ui::UiPoint at);
  void showDeviceTypeMenu(ui::Control* entry);
  void onDeviceTypeLeave();
  // False (not handled) while a synchronised operation runs.
  bool setQuickFilter(int filter);
  // EVENT_FILTER_PHONE_LIST (1 or 4), on the UI thread.
  void onFilterPhoneList(int filter);
  // The sort menu below the clicked sort button; a new order is kept in
  // "sort_type" and rebuilds the cards, the tree and the lists: the phones
  // sorted on the misc thread, then the rebuild's steps on the UI thread.
  void showSortMenu(ui::Control* clicked);
  bool setSortType(int type);

  // --- members, in declaration order ---
  HWND clipboardNextViewer = nullptr;
  win::TrayIcon trayIcon;
  ui::TabBox* tabbox_list = nullptr;
  ui::TabBox* tabbox_main = nullptr;
  ui::TabBox* tabbox_result = nullptr;
  ui::TileBoxList* tilebox_main = nullptr;
  ui::TreeView* padcode_tree = nullptr;
  // The group tree is built while its page shows; a refresh on another page
  // only marks it out of date, and showing the page builds it.
  bool groupTreeStale = false;
  ui::ListBox* listbox_all = nullptr;
  ui::ListBox* listbox_authorize = nullptr;
  nim_comp::CefControlBase* cef_control = nullptr;
  nim_comp::CefControlBase* cef_control_cloud = nullptr;
  nim_comp::CefControlBase* cef_control_activation = nullptr;
  nbase::WeakCallbackFlag tileRefreshFlag;
  nbase::WeakCallbackFlag refreshTimerFlag;
  ui::RichEdit* rich_search_name = nullptr;
  ui::RichEdit* rich_batch_search_name = nullptr;
  ui::CheckBox* chk_all = nullptr;
  ui::CheckBox* chk_counter_election = nullptr;
  ui::CheckBox* chk_sync = nullptr;
  ui::Box* box_renewal = nullptr;
  int expiringCount = 0;
  bool expiryReminderDismissed = false;
  ui::ButtonBox* btn_group_expand_toggle1 = nullptr;
  ui::ButtonBox* btn_group_expand_toggle2 = nullptr;
  ui::CheckBox* btn_cloud = nullptr;
  ui::CheckBox* btn_add = nullptr;
  ui::CheckBox* btn_space = nullptr;
  ui::CheckBox* btn_activation = nullptr;
  ui::Button* btn_view = nullptr;
  ui::Button* btn_clear_search = nullptr;
  ui::Button* btn_goto_batch_search = nullptr;
  ui::Button* btn_filter = nullptr;
  nim_comp::CMenuWnd* currentMenu = nullptr;
  int quickFilter = 0;
  // Read by the list reply's worker to sort the phones as the cards go.
  std::atomic<int> sortType{0};
  std::string searchText;
  std::string batchSearchText;
  std::vector<EventSubscription> subscriptions;
  bool inTray = false;
  bool refreshPending = false;
  std::mutex listMutex;
  bool wasMaximized = false;
  std::atomic<bool> refreshing{false};
  // The refresh under way (its list, keys and sessions): whether one is,
  // whether another waits for it, and when it was last seen to move. Its
  // requests count their bytes and steps in refreshMoves from any thread;
  // the checks (reqPadInfoAllList, the 30 s task) note when the count
  // changed. Under refreshMutex but refreshMoves.
  std::mutex refreshMutex;
  bool listUnderWay = false;
  bool listQueued = false;
  uint64_t refreshMovesSeen = 0;
  int64_t refreshMovedAt = 0;
  std::shared_ptr<std::atomic<uint64_t>> refreshMoves = std::make_shared<std::atomic<uint64_t>>(0);
  // A card rebuild is posted and has not started yet: a further request
  // joins it, since it reads the user state only when it runs.
  std::atomic<bool> padCardsBuildPosted{false};
  // New controllers and cards a share of a rebuild in steps makes: at most
  // this many, and no more once it has taken kBuildStepMs (a step costs the
  // loop a turn; steps too short made a large account's first cards late).
  static constexpr size_t kCardsPerBuildStep = 2000;
  static constexpr int64_t kBuildStepMs = 40;
  // The rebuild steps' clock in ms (steady); tests put their own (one that
  // stands still ends each step by its counts alone).
  std::function<int64_t()> buildStepClock;
  int64_t buildStepNow() const;
  // Listed phones a scan step of a rebuild looks at: each costs a few
  // lookups, so a step of a large account's list stays short.
  static constexpr size_t kPhonesPerScanStep = 5000;
  // A rebuild under way in steps (UI thread); another asked for meanwhile
  // follows it, over the list as it is then. Only the latest run of posted
  // steps goes on; a rebuild run at once ends them all (cardsBuildRun
  // counts the runs).
  struct CardsBuild;
  std::shared_ptr<CardsBuild> cardsBuild;
  // The device-list rows a rebuild's make steps made for its new phones,
  // taken by the lists in its last step (the rest released there): making
  // a large account's rows all in that one step held the window up.
  struct PremadeRow {
    std::shared_ptr<PadInfo> pad;
    PadListItemNew* row = nullptr;
  };
  std::unordered_map<int32_t, PremadeRow> premadeRows;
  // The card size and margin the card area was last given: giving them
  // again lays out every card anew, so only a change is passed on.
  CardSize cardAreaSize{-1, -1, -1};
  bool cardsBuildAgain = false;
  // The rebuild's last step, which shows the list, is still to come.
  bool cardsShowPending = false;
  // After that step, which showed the cards of the same list, the rows of
  // the device list are still to be brought in line (a step of their own).
  bool cardsRowsPending = false;
  // The phone list in the order the rows and cards were last shown in by
  // a rebuild.
  std::vector<int32_t> shownListedIds;
  uint64_t cardsBuildRun = 0;
  bool dragPressed = false;
  ui::UiPoint dragPressPoint;
  ui::Control* dragItem = nullptr;
  ui::Box* frequentAppBox = nullptr;
  ui::Control* btn_chat = nullptr;
  win::ClipboardWatcher clipboardWatcher;

 private:
  // The four navigation options in index order.
  ui::CheckBox* navOption(int index) const;
  void attachNavigation();
  void attachExpiryReminder();
  void attachRefreshTriggers();
  void onRefreshTimer();
  // The page bridge's functions on the three browser views, the handlers
  // that open pages, and the events that do.
  void registerPageBridge();
  void attachPageOpeners();
  void subscribePageEvents();
  // "btn_batch" and "btn_authorized".
  void attachBatchMenus();
  // The reboot and the reset: the ticked phones' pad codes (and bindIP when
  // given) to a path; a success closes their windows and reloads the list.
  void reqBatchPadCodes(const char* path, const char* name, const char* bindIP);
  int64_t refreshNow() const;
  // How long the refresh under way has moved nothing (refreshMutex held).
  int64_t refreshSilentMs(int64_t now);
  // Sends the list request and marks a refresh under way.
  void sendPadInfoAllList(bool ownThread);
  // The refresh's list, keys and sessions are done with (success or
  // failure): a refresh waiting for it is sent.
  void endListRefresh();
  // What ends the refresh when a transfer of its list, keys or sessions
  // fails (on the worker, bound weakly to the window): the network-error
  // event has told the user, the next refresh goes out on its schedule.
  std::function<void(int result)> refreshTransferFailed(const char* step);
  // Counts a sign of life of the refresh under way (any thread).
  void noteRefreshMoved() { refreshMoves->fetch_add(1); }
  // Posts the error box (and, when asked, hides the loading tips) to the
  // UI thread, bound weakly to the window.
  void postErrorBox(const std::wstring& message, bool hideLoadingTips);
  void postBuildPadCards();
  // Runs a rebuild's steps one posted task after another (the window
  // answers between them).
  void postPadCardsBuildStep(uint64_t run);
  // The steps of a card rebuild (main_form_cards.cc).
  std::shared_ptr<CardsBuild> beginCardsBuild();
  void scanBuildPhones(CardsBuild& build, size_t count);
  void makeBuildCards(CardsBuild& build, size_t count);
  void handOverBuildCards(CardsBuild& build);
  // Takes over what the rebuild made and sorts the phone list; then puts
  // the cards in that order, true when what shows is left to a step of its
  // own (showBuiltCards).
  void sortBuiltCards(CardsBuild& build);
  bool finishCardsBuild(CardsBuild& build);
  // rowsLater: the device list's rows are left to showBuiltRows, the next
  // step (which also ends the refresh).
  void showBuiltCards(bool rowsLater);
  void showBuiltRows();
  void attachCardArea();
  void showSelectedTotal(int count);
  // After a selection handler: the count and EVENT_UPDATE_GROUP_LIST.
  void afterSelectionChange();
  // main_form_tray.cc: each answers true when the message is done with
  // (its result in *result), false to let the kit go on.
  bool onClipboardChange();
  void onSysCommand(WPARAM command);
  void onEnterSizeMove();
  void onCaptionDoubleClick();
  // Shows "maxbtn" or "restorebtn" as the window is restored or maximised;
  // false when the skin lacks either.
  bool showCaptionButtons(bool maximized);
  bool onKeyDown(WPARAM key, LRESULT* result);
  void showTrayMenu();
  // The "chk_sync" handlers and the EVENT_STOP_SYNC subscription.
  void attachSync();
  // The group tree takes the mouse (true) or ignores it, with its rows.
  void setTreeMouseEnabled(bool enabled);
  // Start-up: the group tree's and the device lists' controls, handlers
  // and events.
  void attachGroupTree();
  void attachDeviceLists();
  // Shows a page of "tabbox_list" and sets the view state's deviceBarMode.
  void selectListPage(int page, int listTab);
  // A group drag under way ends before rows go: capture released, the
  // drag state cleared, no row left grey or held.
  void abandonGroupDrag();
  // The settings page's handlers (main_form_settings.cc).
  void attachSettingOptions();
  void attachAccountButtons();
  void addQualityItems();
  void showQualityMenu(ui::Combo* combo);
  // Starts dragging a preview (main_form_sidebar.cc).
  void startSideBarDrag(ui::Control* preview);
};
