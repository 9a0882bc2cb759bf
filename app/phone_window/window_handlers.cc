/*
 * Carries out the tool actions of the phone windows, decides which phones repeat a leading
 * window's input, and moves the user from one phone to the next. Shared phone records are read and
 * written under the UserManager lock, which is released before a window or message box is opened.
 * A switch runs in three steps: switchTarget picks the neighbour, handOverSwitch stores the old
 * window's state in its record, and openSwitchTarget opens the window. Callbacks that carry a
 * caller's function are bound to the window through ToWeakCallback.
 */
#include "app/phone_window/window_handlers.h"

#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/event_bus.h"
#include "app/core/text_util.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "app/device_ops/board_form.h"
#include "app/phone_window/pad_form.h"
#include "app/phone_window/pad_form_bd.h"
#include "app/ui/key_markers.h"
#include "app/ui/msgbox.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/win/messages.h"
#include "platform/win/process.h"

namespace window_handlers {

namespace {

constexpr int kToastMs = 2000;
constexpr int kMenuLeftOfCentre = 40;
// The refusal text in addKeyButton names this number, so the two have to change together.
constexpr int kMaxKeyButtons = 4;

}  // namespace

ui::Window* showQualityMenu(ui::Window& window, ui::Control* button, std::function<void(int level)> chosen) {
  if (!button) return nullptr;
  const ui::UiRect pos = button->GetPos();
  // A button at left 100, 60 wide, at a scale of 150% gives 100 + 30 - 60 = 70, as the 40 becomes
  // 60. The result is in client coordinates until ClientToScreen converts it in place.
  ui::UiPoint at{pos.left + pos.GetWidth() / 2 - ui::DpiManager::GetInstance()->GetScaledInt(kMenuLeftOfCentre),
                 pos.bottom};
  window.ClientToScreen(at);
  auto* menu = new nim_comp::CMenuWnd(window.GetHWND());
  menu->Init(kQualityMenuSkin, L"xml", POINT{at.x, at.y}, nim_comp::CMenuWnd::RIGHT_BOTTOM, false);
  // Without a window the object is of no use to the caller, so it is freed here; a menu that was
  // made is returned undeleted.
  if (!ui::IsWindow(menu->GetHWND())) {
    LogError("the quality menu could not be made");
    delete menu;
    return nullptr;
  }
  // The entry handlers outlive this call and share one copy of the callback, which lives as long
  // as one of them does.
  auto shared = std::make_shared<std::function<void(int)>>(std::move(chosen));
  for (int level = 0; level < 4; ++level) {
    if (ui::Control* entry = menu->FindControl(std::string(kQualityEntries[level]))) {
      entry->AttachClick(window.ToWeakCallback([shared, level](ui::EventArgs*) {
        (*shared)(level);
        return true;
      }));
    }
  }
  return menu;
}

void setPinned(ui::Window& window, bool pinned) {
  // Both ways the window comes to the top of the Z order first.
  window.SetTopmost(true);
  if (!pinned) window.SetTopmost(false);
}

bool refuseLeaderClose(ui::Window& window, const std::string& padCode, const std::wstring& windowClass) {
  bool leads = false;
  {
    // The block ends the lock before the message box opens, so the records are not held while the
    // user reads it. Only state 1 counts here, while leadsLocked takes any state but 0 and also
    // asks whether the control is paused.
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    const ViewState& view = users.getViewState();
    leads = view.syncState == 1 && !padCode.empty() && view.syncLeaderPadCode == padCode;
  }
  // The count includes this window, so 1 means that no other is open.
  if (!leads || nim_comp::WindowsManager::GetInstance()->GetWindowCount(windowClass) <= 1) return false;
  nim_comp::ShowMsgBox(window.GetHWND(), nullptr, L"请先关闭同步模式下单独操作的窗口", false, L"系统提示", false,
                       L"STRING_OK", true, L"", false, false);
  return true;
}

namespace {

// The lead test, with the user-state lock held.
bool leadsLocked(UserManager& users, const PadInfo& own, bool paused) {
  // An empty leader code is ruled out first, otherwise a phone without a code of its own would
  // match it.
  const ViewState& view = users.getViewState();
  return view.syncState != 0 && !paused && !view.syncLeaderPadCode.empty() && view.syncLeaderPadCode == own.padCode;
}

}  // namespace

bool leadsSync(const PadInfo& own, bool paused) {
  UserManager& users = UserManager::getInstance();
  auto lock = users.lock();
  return leadsLocked(users, own, paused);
}

std::vector<SyncFollower> syncFollowers(const PadInfo& own, bool paused, const std::string& supplierType,
                                        bool includeOwn) {
  std::vector<SyncFollower> followers;
  UserManager& users = UserManager::getInstance();
  auto lock = users.lock();
  // Tested under the same lock as the listing, so that the leader and the list belong to one state
  // of the records.
  if (!leadsLocked(users, own, paused)) return followers;
  const auto& pads = users.getPadInfoMap();
  const auto& controllers = users.getPadControlMap();
  for (int32_t id : users.getVisiblePadList()) {
    auto pad = pads.find(id);
    if (pad == pads.end() || !pad->second) continue;
    const PadInfo& p = *pad->second;
    if (!p.selected || (!supplierType.empty() && p.supplierType != supplierType)) continue;
    if (!includeOwn && p.padCode == own.padCode) continue;
    // A phone whose controller is gone (a list rebuild under way) is left out.
    auto control = controllers.find(id);
    if (control == controllers.end() || !control->second) continue;
    // The shared pointer is copied, so the controller stays alive for the caller after the lock is
    // released, even if the map drops it.
    followers.push_back(SyncFollower{p.equipmentId, control->second});
  }
  return followers;
}

ui::Window* showKeyMapMenu(ui::Window& window) {
  const ui::UiPoint cursor = ui::GetWindowHost()->GetCursorPos();
  auto* menu = new nim_comp::CMenuWnd(window.GetHWND());
  menu->Init(kKeyMapMenuSkin, L"xml", POINT{cursor.x, cursor.y}, nim_comp::CMenuWnd::RIGHT_BOTTOM, false);
  if (!ui::IsWindow(menu->GetHWND())) {
    LogError("the key-mapping menu could not be made");
    delete menu;
    return nullptr;
  }
  menu->AttachWindowClose([](ui::EventArgs*) {
    // A menu window left behind by the close is taken down with it.
    if (HWND left = ui::FindWindow(L"MenuWnd", L"MenuWnd")) ui::DestroyWindow(left);
    return true;
  });
  return menu;
}

namespace {

// Adds a new marker of type T unless the overlay holds `limit` of its type:
// then the toast over the window.
template <typename T>
bool addMarker(ui::Window& window, ui::MyBox* overlay, int type, int limit, const wchar_t* refusal) {
  if (!overlay) return false;
  // With a limit of 4, three markers let a fourth in and the next call is refused. T and type are
  // passed separately and have to mean the same kind of marker, or the wrong ones are counted.
  if (overlay->countKeys(type) >= limit) {
    nim_comp::Toast::ShowToast(refusal, kToastMs, window.GetHWND());
    return false;
  }
  auto* marker = new T();
  marker->SetFloat(true);
  marker->setPlaced(0);
  overlay->Add(marker);
  return true;
}

}  // namespace

bool addJoystick(ui::Window& window, ui::MyBox* overlay) {
  return addMarker<ui::KeyJoystic>(window, overlay, 1, 1, L"只能添加1个方向摇杆");
}

bool addKeyButton(ui::Window& window, ui::MyBox* overlay) {
  return addMarker<ui::KeyButton>(window, overlay, 2, kMaxKeyButtons, L"最多只能添加4个按键");
}

DelayStyle delayStyle(int ms) {
  // At the edges, 89 is green, 90 and 149 are yellow, and 150 is red.
  if (ms < 90) return {L"pad2/pad_delay_green.png", L"delay_green"};
  if (ms >= 150) return {L"pad2/pad_delay_red.png", L"delay_red"};
  return {L"pad2/pad_delay_yellow.png", L"delay_yellow"};
}

void showDelay(ui::Control* icon, ui::Control* label, int ms) {
  if (!icon || !label) return;
  const DelayStyle style = delayStyle(ms);
  icon->SetBkImage(style.icon);
  label->SetTextColor(style.colour);
  label->SetText(std::to_wstring(ms) + L"ms");
}

void showNoDelay(ui::Control* icon, ui::Control* label) {
  if (!icon || !label) return;
  // 150 is the smallest value that delayStyle answers with red, so raising the red limit there
  // would change the colour here.
  const DelayStyle style = delayStyle(150);
  icon->SetBkImage(style.icon);
  label->SetTextColor(style.colour);
  label->SetText(kNoDelayText);
}

void DelayIndicator::bind(ui::Control* icon, ui::Control* label) {
  icon_ = icon;
  label_ = label;
  showNone();
}

void DelayIndicator::show(int ms) {
  quiet_ = 0;
  none_ = false;
  showDelay(icon_, label_, ms);
}

void DelayIndicator::showNone() {
  none_ = true;
  showNoDelay(icon_, label_);
}

// Finds a stall by counting calls since the last report. After show sets quiet_ to 0, the first
// five rounds return false; the sixth, after about 6 x 500 ms = 3 s, shows no delay and returns
// true. From then on none_ ends the test before quiet_ is raised, so a stall is reported once
// until show is called again.
bool DelayIndicator::round() {
  // Once shown, no delay is shown again only after a report: the controls
  // are not touched every round.
  if (none_ || ++quiet_ < kQuietRounds) return false;
  showNone();
  return true;
}

void NoticeToast::show(ui::Window& window, const std::wstring& text, int ms) {
  // toast_ is a plain pointer to an object that may already have closed by its own timer, so it is
  // used only while the weak flag lives.
  if (toast_ && !alive_.expired()) toast_->Close();
  toast_ = nim_comp::Toast::ShowToast(text, ms, window.GetHWND());
  // A toast that was not made leaves an empty flag, which counts as expired, so the next call does
  // not touch toast_.
  alive_ = toast_ ? toast_->GetWeakFlag() : std::weak_ptr<nbase::WeakFlag>();
}

ui::Window* openPasteBoard(PadFormBase& window) {
  auto* board = new BoardForm(&window);
  if (!board->Create(window.GetHWND(), BoardForm::kClassName, WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX,
                     0, true, ui::UiRect())) {
    LogError("the paste board could not be made");
    delete board;
    return nullptr;
  }
  board->CenterWindow();
  board->ShowWindow(true, true);
  return board;
}

void openScreenshotFolder() {
  const std::string dir = wideToUtf8(AppConfig::getInstance().getScreenshotDir());
  makeDirs(dir);
  if (!openFolderWithShell(dir)) LogError("the screenshot folder could not be opened");
}

void chooseFilesToUpload(ui::Window& window, std::function<void(int result, const std::wstring& path)> done) {
  nim_comp::CFileDialogEx dialog;
  dialog.SetFilter({{L"所有文件(*.*)", L"*.*"}});
  dialog.SetMultiSel(true);
  dialog.SetParentWnd(window.GetHWND());
  // The choice arrives later through the callback, so done is moved into it. Three chosen files
  // give three calls with result 1, in the order of the list.
  dialog.AyncShowOpenFileDlg(nim_comp::CFileDialogEx::FileDialogCallback2(
      window.ToWeakCallback([done = std::move(done)](BOOL ok, std::vector<std::wstring> paths) {
        // Every chosen file is queued, not only the first.
        if (!ok || paths.empty()) {
          done(0, std::wstring());
          return;
        }
        for (const std::wstring& path : paths) done(1, path);
      })));
}

std::shared_ptr<PadInfo> switchTarget(const PadInfo& pad, bool previous, const char* windowName) {
  std::shared_ptr<PadBase> own;
  {
    // The phone's own controller is copied out, and the block releases the lock before the
    // neighbour search and the notice.
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    auto it = users.getPadControlMap().find(pad.equipmentId);
    if (it != users.getPadControlMap().end()) own = it->second;
  }
  auto& bus = EventBus<int, std::wstring, int>::getInstance();
  const std::shared_ptr<PadBase> next = findAdjacentPadControl(pad, previous);
  // A search that comes back with the phone's own controller counts as the end of the list, like
  // one that finds nothing. The notice goes out under the id of the phone being left.
  if (!next || next == own) {
    bus.postEvent(EVENT_UPLOAD_UPDATE, pad.equipmentId, previous ? L"已是第一台" : L"已是最后一台", kToastMs);
    return nullptr;
  }
  std::shared_ptr<PadInfo> target = findAdjacentPadInfo(pad, previous);
  if (!target) {
    LogInfo("{}::{} targetPadInfo={}", windowName, previous ? "upper" : "below", "null");
    bus.postEvent(EVENT_UPLOAD_UPDATE, pad.equipmentId, L"没有可切换的云机", kToastMs);
  }
  return target;
}

namespace {

// The target's own window, when one is open: a switch only brings it to the
// front, so nothing of the window being left belongs in its record.
bool targetWindowOpen(const PadInfo& target) {
  int32_t id = 0;
  std::string supplier;
  {
    auto lock = UserManager::getInstance().lock();
    id = target.equipmentId;
    supplier = target.supplierType;
  }
  const wchar_t* cls = supplier == "1" ? window_class::kPadFormBD : window_class::kPadForm;
  return nim_comp::WindowsManager::GetInstance()->GetWindow(cls, std::to_wstring(id)) != nullptr;
}

}  // namespace

void handOverSwitch(ui::Window& window, const PadInfo& from, int screenMode, PadInfo& target) {
  // Asked before the lock below is taken, because targetWindowOpen takes that lock itself.
  if (targetWindowOpen(target)) return;
  const bool known = window.GetHWND() && ui::IsWindow(window.GetHWND());
  const ui::UiRect rc = known ? window.GetWindowRect(false) : ui::UiRect();
  auto lock = UserManager::getInstance().lock();
  target.switchFromPadCode = from.padCode;
  target.openedBySwitch = true;
  target.topmost = from.topmost;
  target.qualityLevel = from.qualityLevel;
  target.switchScreenMode = screenMode;
  // Without a live window -1 is stored. As -1 is also a possible coordinate when a monitor lies
  // left of or above the main one, switchPositionValid tells the two apart.
  target.switchLeft = known ? rc.left : -1;
  target.switchTop = known ? rc.top : -1;
  target.switchPositionValid = known;
}

void openSwitchTarget(const std::shared_ptr<PadInfo>& target) {
  if (!target) return;
  std::string supplier;
  int32_t id = 0;
  const bool alreadyOpen = targetWindowOpen(*target);
  {
    auto lock = UserManager::getInstance().lock();
    if (alreadyOpen) {
      // Opened meanwhile: it keeps its own place, mode and level, and its
      // next ordinary opening must not take the switch's.
      target->openedBySwitch = false;
      target->switchFromPadCode.clear();
      target->switchLeft = -1;
      target->switchTop = -1;
      target->switchPositionValid = false;
    }
    target->windowOpen = true;
    // Type and id are copied under the lock, so that the window can be made after it is released.
    supplier = target->supplierType;
    id = target->equipmentId;
  }
  LogInfo("switch: opening the window of equipmentId={} supplierType={}", id, supplier);
  if (supplier == "1") nim_comp::WindowsManager::SingletonShow<PadFormBD>(std::to_wstring(id), target, 1);
  else if (supplier == "5") nim_comp::WindowsManager::SingletonShow<PadForm>(std::to_wstring(id), target, 1);
}

}  // namespace window_handlers
