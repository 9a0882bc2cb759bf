/*
 * Runs the desktop window of one cloud phone, from picking its opening size to saving its position
 * at the end. InitWindow works out the placement, makes the picture view, starts the stream and
 * then lets setScreenMode lay the window out. Later size messages pass through OnSize to
 * layoutClient, which resizes the view and the renderer and rebuilds the tool bar, while dragging
 * and zooming also update the remembered picture size. Sizes are kept in unscaled pixels and
 * converted at the edges where Windows reports screen pixels. Teardown is ordered: the stream
 * stops first, then the renderer goes, then the view, and the position is saved in the final
 * message.
 */
#include "app/phone_window/pad_form_bd.h"

#include <algorithm>
#include <cstdio>

#include "app/backend/http_image.h"
#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/files/upload_manager.h"
#include "app/phone_window/pad_input.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/render_geometry.h"
#include "app/phone_window/toolbar_form.h"
#include "app/phone_window/video_renderer.h"
#include "app/phone_window/window_handlers.h"
#include "app/ui/key_markers.h"
#include "app/session/pad_control_bd.h"
#include "app/session/video_box_bd.h"
#include "app/ui/msgbox.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/ui.h"
#include "platform/win/drop_files.h"
#include "platform/win/messages.h"

namespace {

// A percentage: 100 means no scaling, and at 150 a length of 10 unscaled pixels covers 15 on
// screen.
int dpiScale() { return ui::DpiManager::GetInstance()->GetScale(); }
int scaled(int v) { return ui::DpiManager::GetInstance()->GetScaledInt(v); }

// Screen pixels to unscaled ones (float division, truncated).
int unscaled(int v) { return pad_layout::unscale(v, dpiScale()); }

}  // namespace

PadFormBD::PadFormBD(std::shared_ptr<PadInfo> info, int mode)
    : padInfo(std::move(info)), screenMode(mode), mediaSender(std::make_unique<CloudPhoneSender>()) {}

PadFormBD::~PadFormBD() {
  // Removing waits for a delivery under way, so no notice runs into the
  // window once it is gone.
  for (const EventSubscription& s : subscriptions) removeEventSubscription(s);
  subscriptions.clear();
  // An action that has not run by now is dropped, not run; OnFinalMessage is the place that runs
  // it.
  switchAction = nullptr;
  // The sender's captures end before the window they hand units to.
  if (mediaSender) mediaSender->stop();
  mediaSender.reset();
  // The published pointer is cleared before the renderer is destroyed, so getVideoDisplay cannot
  // hand out a renderer that is already gone.
  rendererShown.store(nullptr);
  renderer.reset();
}

std::wstring PadFormBD::GetWindowClassName() const { return window_class::kPadFormBD; }

// The id is the equipment id in decimal, or "0" when the window has no pad.
std::wstring PadFormBD::GetWindowId() const {
  return std::to_wstring(padInfo ? padInfo->equipmentId : 0);
}

// Returns a copy made under the user manager's lock, so the caller can keep it after the lock is
// released.
std::string PadFormBD::getPadCode() {
  auto lock = UserManager::getInstance().lock();
  return padInfo ? padInfo->padCode : std::string();
}

std::shared_ptr<PadInfo> PadFormBD::getPadInfo() { return padInfo; }

// Null once OnDestroy has run, so callers must check the result before using it.
VideoDisplay* PadFormBD::getVideoDisplay() { return rendererShown.load(); }

// ------------------------------------------------------------ opening

void PadFormBD::InitWindow() {
  UserManager& users = UserManager::getInstance();
  std::string padName, padCode;
  {
    // The strings are copied inside a short lock, so the window calls below run without holding
    // it.
    auto lock = users.lock();
    padName = padInfo->padName;
    padCode = padInfo->padCode;
  }

  // 1. Children are drawn over, not under, the frame's controls (the kit
  // clips them anyway); the program's icon, the phone's name, dropped files.
  SetIcon(108);
  SetText(utf8ToWide(padName));
  DragAcceptFiles(true);

  // 2.-4. Size, starting screen mode and position.
  const pad_layout::OpeningSettings settings = pad_layout::OpeningSettings::fromStorage();
  const pad_layout::Screens screens = pad_layout::Screens::fromHost();
  const std::vector<pad_layout::StackedWindow> stack = pad_layout::stackedWindows(this);
  pad_layout::Opening opening;
  {
    // Settings, screens and the window stack are collected beforehand; the lock is needed here
    // because the placement reads the shared pad record.
    auto lock = users.lock();
    opening = pad_layout::openingPlacement(pad_layout::kPadFormBD, settings, *padInfo, screenMode,
                                           pad_layout::readRecordValue, screens, stack);
  }
  // Zero or less means the placement has no custom width to store, and the saved setting stays as
  // it was.
  if (opening.storeCustomWidth > 0)
    StorageManager::getInstance().setIntegerForKey("window_custom_width", opening.storeCustomWidth);
  videoWidth = opening.picture.cx;
  videoHeight = opening.picture.cy;
  windowLeft = opening.position.x;
  windowTop = opening.position.y;
  positionSettled_ = opening.settled;
  LogInfo("PadFormBD::InitWindow video {}x{} position {},{} settled {}", videoWidth, videoHeight, windowLeft,
          windowTop, positionSettled_);

  // 5. The first ticked window of a synchronised run leads it.
  bool openedBySwitch = false;
  int switchScreenMode = 0;
  {
    auto lock = users.lock();
    ViewState& view = users.getViewState();
    // A window claims the lead only while nobody holds it, so a second ticked window opened later
    // becomes a follower. OnFinalMessage gives the lead up again.
    if (view.syncState == 1 && view.syncLeaderPadCode.empty() && padInfo->selected)
      view.syncLeaderPadCode = padInfo->padCode;
    openedBySwitch = padInfo->openedBySwitch;
    switchScreenMode = padInfo->switchScreenMode;
  }

  // 6. The picture control. While keys are placed the picture shows in it:
  // whole and where play shows it, whatever shape the desktop gave the
  // window, with the key overlay on the picture, so a key's fractions are
  // the picture's and it presses where it is drawn.
  videoBox = dynamic_cast<ui::VideoBoxBDEx*>(FindControl(L"video_view"));
  {
    // The callback reads screenMode each time it is asked instead of copying it now, so the
    // picture area follows later mode changes.
    const auto pictureArea = render::pictureRectFollowing([this] { return screenMode; });
    if (videoBox) videoBox->setPictureArea(pictureArea);
    if (auto* overlay = dynamic_cast<ui::MyBox*>(FindControl(L"box_mask"))) overlay->setPictureArea(pictureArea);
  }

  // 7. The view over the picture, where the large stream is drawn and the
  // mouse becomes touch.
  auto* view = new PadView(this);
  // If creation fails the window carries on without a picture view, which is why the layout code
  // tests padView before using it.
  if (view->Create(GetHWND(), window_class::kPadView, WS_CHILD | WS_VISIBLE, 0, false)) {
    view->SetPos(ui::UiRect(0, kVideoTop, videoWidth, kVideoTop + videoHeight), true, SWP_NOZORDER | SWP_NOACTIVATE);
    view->ShowWindow(true, false);
    padView = view;
  } else {
    LogError("PadFormBD::InitWindow the picture view could not be made");
    delete view;
  }

  // 8. The stream comes over from the card.
  start();

  // 9. The starting screen mode lays the window out.
  int mode = screenMode;
  // A direction fixed in the settings beats the mode carried over by a switch, and that beats the
  // constructor's mode. With the setting at 2 and a switch asking for mode 0, the window opens in
  // mode 1.
  if (settings.screenDirection == 1) mode = 0;
  else if (settings.screenDirection == 2) mode = 1;
  else if (openedBySwitch) mode = switchScreenMode;
  // Runs after the picture control and the view exist, since the layout sizes both of them.
  setScreenMode(mode);
  // A window whose skin already had the new size got no size message: the
  // view and the bar are laid out for the client area as it is.
  const ui::UiRect client = GetClientRect();
  layoutClient(client.GetWidth(), client.GetHeight());

  // 10. The position is applied once the creator has centred and shown the
  // window.
  if (positionSettled_) {
    // The weak callback turns the posted task into nothing if the window is destroyed before it
    // runs.
    nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this] { applyPosition(); }));
  }

  // 11.-14.
  extraTabBox = dynamic_cast<ui::TabBox*>(FindControl(L"tabbox_extra"));
  initSyncControls();
  delayIndicator.bind(FindControl(L"image_pad_delay"), FindControl(L"label_pad_delay"));
  nbase::ThreadManager::PostRepeatedTask(
      kThreadUI, ToWeakCallback(nbase::StdClosure([this] {
        if (delayIndicator.round())
          LogInfo("PadFormBD: the stream stalled (no delay report for {} ms)",
                  window_handlers::DelayIndicator::kRoundMs * window_handlers::DelayIndicator::kQuietRounds);
      })),
      window_handlers::DelayIndicator::kRoundMs);
  initIdentity();

  qualityButton = FindControl(L"btn_quality");
  showToolButton = FindControl(L"btn_pad_show");
  hideToolButton = FindControl(L"btn_pad_hide");
  topCheckBox = dynamic_cast<ui::CheckBox*>(FindControl(L"chk_pad_top"));
  backButton = FindControl(L"btn_back");
  homeButton = FindControl(L"btn_home");
  menuButton = FindControl(L"btn_menu");
  keyOverlay = dynamic_cast<ui::MyBox*>(FindControl(L"box_mask"));
  attachFrameHandlers();
  // 15.
  attachControlHandlers();

  // 16. The key-map switch shows the setting without acting on it.
  if (auto* keyboard = dynamic_cast<ui::CheckBox*>(FindControl(L"chk_open_keyboard")))
    keyboard->Selected(StorageManager::getInstance().getBoolForKey("open_keymap", false), false);

  // Input-method text reaches the window as characters, though it has no
  // edit control of its own.
  SetTakesTextInput(true);

  // 17.-18.
  loadKeyConfig();
  subscribeEvents();
}

// Shows at most one of two controls. In a running synchronisation the leader gets the pause check
// box and the other ticked windows get the status image; a window that is not ticked, or any
// window when no run is on, gets neither.
void PadFormBD::initSyncControls() {
  auto* sync = dynamic_cast<ui::CheckBox*>(FindControl(L"chk_sync"));
  ui::Control* status = FindControl(L"ctl_sync_status");
  bool running = false, leads = false;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    const ViewState& view = users.getViewState();
    running = view.syncState == 1 && padInfo->selected;
    leads = running && view.syncLeaderPadCode == padInfo->padCode;
  }
  if (sync) {
    sync->SetVisible(leads);
    if (leads) sync->Selected(pauseSync, false);
  }
  if (status) {
    status->SetVisible(running && !leads);
    if (running && !leads) status->SetBkImage(L"pad2/sync_status.png");
  }
}

// Fills the title area from copies taken under the lock. Each control is optional, so a skin
// without one of them simply shows less.
void PadFormBD::initIdentity() {
  UserManager& users = UserManager::getInstance();
  std::string name, avatar, shortId;
  {
    auto lock = users.lock();
    name = padInfo->padName;
    avatar = padInfo->androidVersionAvatar;
    shortId = shortPadId(users.getServiceConfig(), *padInfo);
  }
  if (ui::Control* icon = FindControl(L"btn_icon")) icon->SetToolTipText(utf8ToWide(name));
  if (ui::Control* label = FindControl(L"label_pad_name")) label->SetUTF8Text(name);
  if (auto* image = dynamic_cast<ui::HttpImage*>(FindControl(L"imag_pad_type"))) image->SetUrl(utf8ToWide(avatar));
  if (ui::Control* code = FindControl(L"label_pad_code")) code->SetUTF8Text(shortId);
}

void PadFormBD::attachFrameHandlers() {
  if (ui::Control* max = FindControl(L"btn_max"))
    max->AttachClick([this](ui::EventArgs*) { return onMaximizeClick(); });
  if (ui::Control* rest = FindControl(L"btn_restore"))
    rest->AttachClick([this](ui::EventArgs*) { return onRestoreClick(); });
  if (ui::Control* close = FindControl(L"btn_close"))
    close->AttachClick([this](ui::EventArgs*) { return onCloseClick(); });
}

void PadFormBD::applyPosition() {
  // SWP_NOSIZE makes only the left and top of the rectangle count, so its zero width and height do
  // no harm.
  SetPos(ui::UiRect(windowLeft, windowTop, windowLeft, windowTop), false,
         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// ------------------------------------------------------------ geometry

int PadFormBD::layoutToolWidth() const {
  // Expanded wins over hidden: with both flags set the bar still takes its expanded width.
  if (toolBoxExpanded) return kToolWidthExpanded;
  return toolBoxHidden ? 0 : kToolWidth;
}

void PadFormBD::showSideBoxes(bool show) {
  if (ui::Control* left = FindControl(L"box_left")) left->SetVisible(show);
  if (ui::Control* right = FindControl(L"box_right")) right->SetVisible(show);
}

// Pins the picture control to a size or releases it. One side at zero or below releases both, so
// 640 by 0 stretches just like 0 by 0.
void PadFormBD::setPictureFixed(ui::UiSize size) {
  if (!videoBox) return;
  // (0, 0): the picture takes what the row leaves it.
  if (size.cx <= 0 || size.cy <= 0) {
    videoBox->SetFixedWidth(ui::DUI_LENGTH_STRETCH, false);
    videoBox->SetFixedHeight(ui::DUI_LENGTH_STRETCH, false);
    return;
  }
  videoBox->SetFixedWidth(size.cx);
  videoBox->SetFixedHeight(size.cy);
}

// Sets the size limits for a mode and then lays out the window. When maximised, only the picture
// is placed: the maximum is left alone because maximize() has removed it, and setting it again
// would cap the maximised window.
void PadFormBD::applyModeLayout(int mode) {
  const int tool = toolWidth();
  const int workHeight = pad_layout::workAreaHeightOf(*this);
  const pad_layout::ModeLayout layout = pad_layout::screenModeLayout(
      pad_layout::kPadFormBD, mode, tool, IsMaximized(), workHeight, ui::UiSize{videoWidth, videoHeight});
  SetMinInfo(layout.minWindow.cx, layout.minWindow.cy);
  if (IsMaximized()) {
    placeMaximizedPicture();
    showSideBoxes(true);
  } else {
    SetMaxInfo(layout.maxWindow.cx, layout.maxWindow.cy);
    Resize(layout.windowSize.cx, layout.windowSize.cy, false, true);
    setPictureFixed(ui::UiSize{0, 0});
    showSideBoxes(false);
  }
}

// The member must change before the layout runs, because placeMaximizedPicture reads screenMode
// rather than taking it as an argument. The renderer is given 0 for mode 1 and 270 for other
// modes.
void PadFormBD::setScreenMode(int mode) {
  screenMode = mode;
  applyModeLayout(mode);
  if (renderer) renderer->setScreenMode(mode == 1 ? 0 : 270);
  if (videoBox) videoBox->setDisplayFlag(mode);
}

void PadFormBD::maximize() {
  // Remembered for restore(), which returns to this mode even if the phone was rotated in the
  // meantime.
  screenModeBeforeMaximize = screenMode;
  // The mode's maximum size has to go before the maximise command, or it would limit the maximised
  // window.
  SetMaxInfo(0, 0);
  if (ui::Control* max = FindControl(L"btn_max")) max->SetVisible(false);
  if (ui::Control* rest = FindControl(L"btn_restore")) rest->SetVisible(true);
  // SendMessage returns only after the command has been handled, so the client size read by the
  // next step is the new one.
  SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  placeMaximizedPicture();
  showSideBoxes(true);
}

// Sizes the picture control and the view from the same room and mode, so the two stay lined up.
// Returns the view's rectangle, which layoutClient passes on to the renderer.
ui::UiRect PadFormBD::placeMaximizedPicture() {
  const ui::UiRect client = GetClientRect();
  const ui::UiSize room =
      pad_layout::maximizedRoom(pad_layout::monitorWidthOf(*this), pad_layout::workAreaHeightOf(*this),
                                ui::UiSize{unscaled(client.GetWidth()), unscaled(client.GetHeight())});
  setPictureFixed(pad_layout::maximizedPictureIn(screenMode, toolWidth(), room));
  const ui::UiRect rc = pad_layout::maximizedViewRect(screenMode, toolWidth(), room);
  if (padView) padView->SetPos(rc, true, SWP_NOZORDER | SWP_NOACTIVATE);
  return rc;
}

void PadFormBD::restore() {
  // Goes back to the mode held before maximising: maximised in mode 0 and rotated to 1 since, the
  // window returns to mode 0. This comes first because the maximum size below depends on the mode.
  if (screenMode != screenModeBeforeMaximize) setScreenMode(screenModeBeforeMaximize);
  const int tool = toolWidth();
  const ui::UiSize maxWindow = pad_layout::maxWindowSize(screenMode, tool, pad_layout::workAreaHeightOf(*this));
  SetMaxInfo(maxWindow.cx, maxWindow.cy);
  if (ui::Control* max = FindControl(L"btn_max")) max->SetVisible(true);
  if (ui::Control* rest = FindControl(L"btn_restore")) rest->SetVisible(false);
  SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);

  showSideBoxes(false);
  setPictureFixed(ui::UiSize{0, 0});
  if (padView) {
    // Read after the restore command, so the view is fitted to the restored client area and not
    // the maximised one.
    ui::UiRect client = GetClientRect();
    padView->SetPos(pad_layout::restoredViewRect(unscaled(client.GetWidth()), unscaled(client.GetHeight()), tool),
                    true, SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

bool PadFormBD::onMaximizeClick() {
  if (!IsMaximized()) maximize();
  return true;
}

bool PadFormBD::onRestoreClick() {
  if (IsMaximized()) restore();
  return true;
}

bool PadFormBD::onCloseClick() {
  std::string padCode;
  {
    auto lock = UserManager::getInstance().lock();
    padCode = padInfo->padCode;
  }
  // When refuseLeaderClose returns true the window stays open; otherwise it closes with result 1.
  if (!window_handlers::refuseLeaderClose(*this, padCode, window_class::kPadFormBD)) Close(1);
  return true;
}

void PadFormBD::savePosition() {
  const int windowPosition = StorageManager::getInstance().getIntegerForKey("window_position", 0);
  std::string padCode;
  {
    auto lock = UserManager::getInstance().lock();
    // The check runs under the lock because it works on the shared pad record; when it declines,
    // nothing is written.
    if (!pad_layout::takePositionSave(windowPosition, *padInfo)) return;
    padCode = padInfo->padCode;
  }
  pad_layout::PositionRecord record;
  // A maximised window's own rectangle says nothing about its normal size, so the record is built
  // from the picture control's fixed size, or from zeros if there is no such control.
  if (IsMaximized()) {
    ui::UiSize fixed{0, 0};
    if (videoBox) fixed = ui::UiSize{videoBox->GetFixedWidth(), videoBox->GetFixedHeight()};
    record = pad_layout::maximizedRecord(fixed, screenMode, dpiScale());
  } else {
    record = pad_layout::normalRecord(GetWindowRect(false), screenMode, toolWidth(), dpiScale());
  }
  LogInfo("PadFormBD::savePosition x {} y {} w {} h {}", record.x, record.y, record.w, record.h);
  pad_layout::writeRecord(padCode, record);
}

void PadFormBD::onScreenRotation(int rotation) {
  // The work is posted to the UI thread because it resizes the window and its controls, and it is
  // dropped if the window has gone.
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, rotation] {
    LogInfo("PadFormBD::onScreenRotation large player {}", controller && controller->hasLargePlayer());
    LogInfo("onScreenRotation {}", rotation);
    // A nonzero setting fixes the direction, so the phone's rotation is ignored.
    if (StorageManager::getInstance().getIntegerForKey("screen_direction", 0) != 0) return;
    // Rotation 1 gives mode 0 and every other value gives mode 1. So rotation 1 ends with the
    // renderer turned by 270 through setScreenMode.
    const int mode = rotation == 1 ? 0 : 1;
    followRotation([this, mode] { setScreenMode(mode); });
    if (controller) controller->setRemoteScreenMode(mode);
  }));
}

// ------------------------------------------------------------ messages

LRESULT PadFormBD::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  // A key's letter being typed in the key-map editor takes the keys; none
  // of them is the phone's.
  if (pad_input::isKeyMessage(uMsg) && keyLetterHasKeyboard())
    return PadFormBase::HandleMessage(uMsg, wParam, lParam);
  // Cases that return 0 consume the message; those that break still reach the base class.
  switch (uMsg) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      if (onKeyDown(static_cast<int>(wParam))) return 0;
      break;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      if (onKeyUp(static_cast<int>(wParam))) return 0;
      break;
    case WM_MOVE:
      updateToolbarPopup();
      break;
    case WM_SHOWWINDOW:
      if (wParam == 1) {
        bool bySwitch = false, topmost = false;
        int level = 1;
        {
          auto lock = UserManager::getInstance().lock();
          bySwitch = padInfo->openedBySwitch;
          // Cleared as it is read, so the carried-over position, topmost state and quality are
          // applied on the first show only and not each time the window is shown again.
          if (bySwitch) padInfo->openedBySwitch = false;
          topmost = padInfo->topmost;
          level = padInfo->qualityLevel;
        }
        if (bySwitch) {
          SetPos(ui::UiRect(windowLeft, windowTop, windowLeft, windowTop), false, SWP_NOSIZE | SWP_NOZORDER);
          if (topCheckBox) topCheckBox->Selected(topmost, false);
          SetTopmost(topmost);
          // The level carried over from the window left: the stream and the
          // button both take it.
          qualityLevel.store(level);
          if (controller) controller->setVideoLevel(level);
          setQualityButton(level);
        }
      }
      break;
    case WM_NCLBUTTONDBLCLK:
      if (IsMaximized()) restore();
      else maximize();
      return 0;
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of the command itself, so they are masked off before
      // comparing: a title bar drag arriving as 0xF012 still matches SC_MOVE, 0xF010.
      switch (wParam & 0xFFF0) {
        case SC_MAXIMIZE:
          maximizePending = true;
          LogInfo("maximize");
          break;
        case SC_MINIMIZE:
          maximizePending = false;
          LogInfo("minimize");
          break;
        case SC_MOVE:
          if (IsMaximized()) LogInfo("exit maximize");
          break;
        default:
          break;
      }
      break;
    case WM_ENTERSIZEMOVE:
      LogInfo("wm_entersizemove");
      if (maximizePending) {
        maximizePending = false;
        restore();
      }
      break;
    case WM_SIZING:
      onSizing(wParam, reinterpret_cast<RECT*>(lParam));
      return 0;
    case WM_MOUSEWHEEL: {
      // A negative key state means the key is down, so Ctrl counts whether the message or the
      // keyboard state reports it.
      const bool ctrl = (GET_KEYSTATE_WPARAM(wParam) & MK_CONTROL) != 0 || ui::GetKeyState(VK_CONTROL) < 0;
      if (ctrl && !IsMaximized()) {
        onZoom(GET_WHEEL_DELTA_WPARAM(wParam));
        return 0;
      }
      break;
    }
    case WM_DROPFILES:
      onDropFiles(wParam);
      break;
    default:
      break;
  }
  return PadFormBase::HandleMessage(uMsg, wParam, lParam);
}

// Keeps the picture's proportions during a drag by rewriting the proposed window rectangle, which
// is in screen pixels and includes bar, chrome and shadow. Side edges let width lead; the others
// let height lead. For example, with ratio 0.5, bar 40, chrome 30 and no shadow, a right-edge drag
// to width 840 gives a picture of 800 by 400 and a window height of 430.
void PadFormBD::onSizing(WPARAM edge, RECT* rect) {
  if (!rect) return;
  const float r = screenMode == 1 ? pad_layout::kLandscapeAspect : pad_layout::kPortraitAspect;
  const int tool = scaled(toolWidth());
  const int chrome = scaled(kChromeHeight);
  const ui::UiRect shadow = GetShadowCorner();
  int w = 0, h = 0;
  if (edge == WMSZ_LEFT || edge == WMSZ_RIGHT) {
    w = rect->right - rect->left - tool - shadow.left - shadow.right;
    h = static_cast<int>(static_cast<float>(w) * r);
    rect->bottom = rect->top + h + chrome + shadow.top + shadow.bottom;
  } else {
    h = rect->bottom - rect->top - chrome - shadow.top - shadow.bottom;
    w = static_cast<int>(static_cast<float>(h) / r);
    // For the left corners the left side moves, so the right side stays where it is; otherwise the
    // left side stays put.
    if (edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT) {
      rect->left = rect->right - w - tool - shadow.left - shadow.right;
    } else {
      rect->right = rect->left + w + tool + shadow.left + shadow.right;
    }
  }
  w = unscaled(w);
  h = unscaled(h);
  // Outside mode 1 the sides are stored swapped: a picture 400 wide and 800 high is kept as
  // videoWidth 800 and videoHeight 400. onZoom stores them the same way, and applyModeLayout
  // passes the pair on in that form.
  if (screenMode != 1) std::swap(w, h);
  videoWidth = w;
  videoHeight = h;
  LogInfo("sizing width {} height {}", videoWidth, videoHeight);
}

// Scales the picture alone; the bar and chrome are subtracted first and added back unscaled. With
// bar 40, chrome 30 and a factor of 1.5 at 100 percent, a window of 840 by 430 becomes 1240 by
// 630.
void PadFormBD::onZoom(int wheelDelta) {
  const float factor = wheelDelta > 0 ? kZoomIn : kZoomOut;
  const ui::UiRect rc = GetWindowRect(false);
  const int tool = toolWidth();
  int w = static_cast<int>(static_cast<float>(rc.GetWidth() - scaled(tool)) * factor);
  int h = static_cast<int>(static_cast<float>(rc.GetHeight() - scaled(kChromeHeight)) * factor);
  w = unscaled(w);
  h = unscaled(h);
  LogInfo("delta {} w {} h {}", wheelDelta, w, h);
  Resize(tool + w, kChromeHeight + h, false, true);
  if (screenMode != 1) std::swap(w, h);
  videoWidth = w;
  videoHeight = h;
}

void PadFormBD::onDropFiles(WPARAM drop) {
  auto handle = reinterpret_cast<HDROP>(drop);
  for (const std::wstring& path : pad_input::droppedPaths(handle)) uploadDroppedFile(1, path);
  // Frees the drop's memory, so the paths have to be read out before this.
  DragFinish(handle);
}

void PadFormBD::uploadDroppedFile(int result, const std::wstring& path) {
  if (result != 1) return;
  std::printf("文件路径 %s\n", wideToUtf8(path).c_str());
  std::fflush(stdout);
  UploadManager::GetInstance()->addUploadTask(path, padInfo->equipmentId);
}

LRESULT PadFormBD::OnSize(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  // Leaves the message unhandled, so the size still gets its default processing.
  bHandled = FALSE;
  // A minimised window reports an empty client area, which would shrink the view and the renderer
  // to nothing.
  if (wParam == SIZE_MINIMIZED) return 0;
  layoutClient(LOWORD(static_cast<uintptr_t>(lParam)), HIWORD(static_cast<uintptr_t>(lParam)));
  (void)uMsg;
  return 0;
}

// Takes the client size in screen pixels and unscales it first: at 150 percent, 1200 becomes 800.
// The bar and chrome are then taken off, stopping at zero when the window is smaller than they
// are.
void PadFormBD::layoutClient(int width, int height) {
  const int scale = dpiScale();
  if (scale != 100) {
    width = width * 100 / scale;
    height = height * 100 / scale;
  }
  const int viewWidth = std::max(0, width - layoutToolWidth());
  const int viewHeight = std::max(0, height - chromeHeight);
  if (IsMaximized()) {
    // Maximised, the picture keeps its centred box whatever size the
    // desktop gives the window after the maximise placed the view, in the
    // room it gave (a tile keeps the window smaller than the screen).
    const ui::UiRect rc = placeMaximizedPicture();
    if (renderer) renderer->setViewSize(rc.GetWidth(), rc.GetHeight());
  } else {
    if (padView) padView->Resize(viewWidth, viewHeight, false, true);
    if (renderer) renderer->setViewSize(viewWidth, viewHeight);
  }
  // buildToolBar renews overflowItems, which the popup refresh on the next step reads, so the
  // order matters. Without a root there are no controls to fill yet.
  if (GetRoot()) buildToolBar();
  updateToolbarPopup();
}

LRESULT PadFormBD::OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  tool_bar::closePopup(toolbarPopup);
  return PadFormBase::OnClose(uMsg, wParam, lParam, bHandled);
}

LRESULT PadFormBD::OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  // The picture view goes right after this message: the stream must leave
  // the renderer first, and the renderer goes before the view.
  streamEventClose();
  if (mediaSender) mediaSender->stop();
  rendererShown.store(nullptr);
  renderer.reset();
  // The view is not deleted here; clearing the pointer keeps later layout calls from touching it.
  padView = nullptr;
  return PadFormBase::OnDestroy(uMsg, wParam, lParam, bHandled);
}

void PadFormBD::OnFinalMessage(HWND hWnd) {
  streamEventClose();
  // Saved before the switch action runs, so any record written is already in place when the action
  // starts.
  savePosition();
  if (switchAction) {
    // Moved out and cleared before the call, so the action runs once even if it leads back to this
    // member.
    auto action = std::move(switchAction);
    switchAction = nullptr;
    action();
  }
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    ViewState& view = users.getViewState();
    // Only the leader's own window clears the lead; closing a follower leaves it alone. Once
    // cleared, the next ticked window to open can claim it in InitWindow.
    if (!view.syncLeaderPadCode.empty() && view.syncLeaderPadCode == padInfo->padCode) view.syncLeaderPadCode.clear();
  }
  PadFormBase::OnFinalMessage(hWnd);
}

// ------------------------------------------------------------ side tool bar

void PadFormBD::buildToolBar() {
  // Splits the tools by the unscaled client height into those on the bar and those left for the
  // popup. It works on a copy of the pad record, so the lock is not held while controls are built,
  // and each button's click goes to OnClick by name.
  auto* box = dynamic_cast<ui::Box*>(FindControl(L"box_tool1"));
  if (!box) return;
  PadInfo pad;
  int64_t userId = 0;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    pad = *padInfo;
    userId = users.getUserInfo().userId;
  }
  const tool_bar::Split split = tool_bar::layoutFor(pad, userId, unscaled(GetClientRect().GetHeight()));
  overflowItems = split.overflow;
  tool_bar::fillToolBox(box, split.bar, [this](const std::wstring& name) {
    OnClick(name);
    return true;
  });
}

void PadFormBD::updateToolbarPopup() { tool_bar::refreshPopup(toolbarPopup, *this, overflowItems); }
