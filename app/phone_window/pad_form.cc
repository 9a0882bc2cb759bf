#include "app/phone_window/pad_form.h"

#include <algorithm>
#include <mutex>

#include "app/backend/http_image.h"
#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/utils.h"
#include "app/phone_window/pad_layout.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/stream_event.h"
#include "app/phone_window/toolbar_form.h"
#include "app/phone_window/video_renderer.h"
#include "app/session/pad_card_base.h"
#include "app/session/pad_control.h"
#include "app/session/video_box_new.h"
#include "app/ui/key_markers.h"
#include "app/ui/ui_tables.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"
#include "platform/win/messages.h"

namespace {

constexpr int kProgramIcon = 108;
// Android key codes of the bar's buttons.
constexpr int kKeyBack = 4;
constexpr int kKeyHome = 3;
constexpr int kKeyAppSwitch = 187;
// The cards' preview level, given back when the window closes.
constexpr int kPreviewLevel = 4;

std::mutex g_clockMutex;
std::function<int64_t()> g_clock;

int64_t nowMs() {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return g_clock ? g_clock() : currentTimeStamp();
}

// The quality setting as a label index and a controller level: the stored
// value is the user's, but only 0 to 3 have a label and a window level.
int storedQualityLevel() {
  return std::clamp(StorageManager::getInstance().getIntegerForKey("quality_level", 1), 0,
                    ui_tables::kQualityLevelCount - 1);
}

int dpiPercent() { return ui::DpiManager::GetInstance()->GetScale(); }

// Sound on or off for the window waits for the session's answer: the
// controller's video thread does it, in order with the window's other
// switches, so the UI thread never waits on the network.
void postWindowPlayback(const std::shared_ptr<PadControl>& control, bool on) {
  std::weak_ptr<PadControl> weak = control;
  auto task = [weak, on] {
    if (auto c = weak.lock()) c->setWindowPlayback(on);
  };
  if (!nbase::ThreadManager::PostTask(control->videoThreadId(), task)) task();
}

}  // namespace

void PadForm::setClock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_clock = std::move(clock);
}

PadForm::PadForm(std::shared_ptr<PadInfo> padInfo, int mode) : m_padInfo(std::move(padInfo)), screenMode(mode) {
  if (!m_padInfo) m_padInfo = makePadInfo();
  maximizedScreenMode = mode;
  barHeight = pad_layout::kChromeHeight;
}

PadForm::~PadForm() {
  // The ADB polling (thread 1) and replies (HTTP workers) call into the
  // window: no new one starts, and one under way is waited for.
  adbPollFlag.CancelAndWait();
  weakFlag.CancelAndWait();
  // Removing waits for a delivery under way, so no notice is running when
  // the flag goes.
  for (const EventSubscription& s : subscriptions) removeEventSubscription(s);
  weakFlag.Cancel();
}

std::wstring PadForm::GetWindowClassName() const { return window_class::kPadForm; }

std::wstring PadForm::GetWindowId() const { return std::to_wstring(m_padInfo->equipmentId); }

std::string PadForm::getPadCode() {
  auto lock = UserManager::getInstance().lock();
  return m_padInfo->padCode;
}

ui::Control* PadForm::CreateControl(const std::wstring& pstrClass) {
  if (pstrClass == L"VideoBoxNew") return new ui::VideoBoxNew();
  if (pstrClass == L"HttpImage") return new ui::HttpImage();
  if (pstrClass == L"MyBox") return new ui::MyBox(new ui::MyLayout());
  return nullptr;
}

int PadForm::toolWidth() const { return pad_layout::toolWidth(keyMapEditMode); }

// ------------------------------------------------------------------ creation

void PadForm::InitWindow() {
  // 1. Frame.
  std::string padCode, padName, avatar;
  int equipmentId = 0;
  {
    auto lock = UserManager::getInstance().lock();
    padCode = m_padInfo->padCode;
    padName = m_padInfo->padName;
    avatar = m_padInfo->androidVersionAvatar;
    equipmentId = m_padInfo->equipmentId;
  }
  SetIcon(kProgramIcon);
  SetText(utf8ToWide(padName));
  DragAcceptFiles(true);
  // Typed text, input-method text included, goes to the phone whatever has
  // the focus.
  SetTakesTextInput(true);

  // 2 to 4. Size, screen mode and position.
  const pad_layout::OpeningSettings settings = pad_layout::OpeningSettings::fromStorage();
  pad_layout::Opening opening;
  {
    auto lock = UserManager::getInstance().lock();
    opening = pad_layout::openingPlacement(pad_layout::kPadForm, settings, *m_padInfo, screenMode.load(),
                                           pad_layout::readRecordValue, pad_layout::Screens::fromHost(),
                                           pad_layout::stackedWindows(this));
  }
  viewWidth = opening.picture.cx;
  viewHeight = opening.picture.cy;
  windowX = opening.position.x;
  windowY = opening.position.y;
  if (opening.storeCustomWidth > 0)
    StorageManager::getInstance().setIntegerForKey("window_custom_width", opening.storeCustomWidth);
  const int mode = opening.screenMode;
  LogInfo("PadForm::InitWindow equipmentId={} picture={}x{} mode={} settled={} at {},{}", equipmentId, viewWidth,
          viewHeight, mode, opening.settled, windowX, windowY);

  // 5. A window opened while synchronised control runs without a lead
  // becomes the lead.
  {
    auto lock = UserManager::getInstance().lock();
    ViewState& view = UserManager::getInstance().getViewState();
    if (view.syncState == 1 && view.syncLeaderPadCode.empty()) view.syncLeaderPadCode = padCode;
  }

  // 6. Picture view, stream, layout, position.
  videoBox = dynamic_cast<ui::VideoBoxNew*>(FindControl(L"video_view"));
  placeEditorOnPicture();
  auto* view = new PadView(this);
  if (view->Create(GetHWND(), L"PadView", WS_CHILD, 0, false)) {
    view->SetPos(ui::UiRect(0, pad_layout::kTitleHeight, viewWidth, pad_layout::kTitleHeight + viewHeight), true,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    m_padView.store(view);
  } else {
    LogError("PadForm::InitWindow the picture view could not be made");
    delete view;
  }
  statusLabel = FindControl(L"label_pad_status");
  start();
  setScreenMode(mode);
  if (opening.settled) {
    const int x = windowX, y = windowY;
    nbase::ThreadManager::PostTask(kThreadUI, weakFlag.ToWeakCallback([this, x, y] {
      SetPos(ui::UiRect(x, y, x, y), false, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }));
  }

  // 7. Controls.
  bindControls();
  {
    auto lock = UserManager::getInstance().lock();
    const ViewState& vs = UserManager::getInstance().getViewState();
    const bool syncing = vs.syncState == 1 && m_padInfo->selected;
    const bool lead = syncing && vs.syncLeaderPadCode == padCode;
    auto* chkSync = dynamic_cast<ui::CheckBox*>(FindControl(L"chk_sync"));
    ui::Control* syncStatus = FindControl(L"ctl_sync_status");
    if (chkSync) {
      chkSync->SetVisible(lead);
      if (lead) chkSync->Selected(m_pauseSync, false);
    }
    if (syncStatus) {
      syncStatus->SetVisible(syncing && !lead);
      if (syncing && !lead) syncStatus->SetBkImage(L"pad2/sync_status.png");
    }
  }
  if (auto* image = dynamic_cast<ui::HttpImage*>(FindControl(L"imag_pad_type"))) image->SetUrl(utf8ToWide(avatar));
  if (ui::Control* name = FindControl(L"label_pad_name")) name->SetText(utf8ToWide(padName));
  if (ui::Control* code = FindControl(L"label_pad_code")) {
    auto lock = UserManager::getInstance().lock();
    code->SetText(utf8ToWide(shortPadId(UserManager::getInstance().getServiceConfig(), *m_padInfo)));
  }
  if (auto* keyboard = dynamic_cast<ui::CheckBox*>(FindControl(L"chk_open_keyboard")))
    keyboard->Selected(StorageManager::getInstance().getBoolForKey("open_keymap", false), false);
  loadKeyMap();
  // The size handling rebuilds the side bar; a window that opens at its
  // skin's size gets no size change, so it is built here once.
  buildSideBar();

  // 9. Notices for this phone become toasts over this window.
  // The bus calls on the posting thread and touches nothing of the window
  // there (the destructor removes the subscription before the window goes).
  const int id = equipmentId;
  const std::weak_ptr<nbase::WeakFlag> flag = weakFlag.GetWeakFlag();
  const int sub = EventBus<int, std::wstring, int>::getInstance().addEvent(
      EVENT_UPLOAD_UPDATE, [this, id, flag](int equipment, const std::wstring& text, int ms) {
        if (equipment != id) return;
        auto toast = [this, text, ms] { noticeToast.show(*this, text, ms); };
        nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<decltype(toast)>(flag, std::move(toast)));
      });
  subscriptions.push_back(EventSubscription{EVENT_UPLOAD_UPDATE, sub});
  // An outage: the main window's network box tells it, not this window.
  const int netSub = EventBus<std::wstring>::getInstance().addEvent(
      EVENT_NETWORK_ERROR, [this, flag](const std::wstring&) {
        auto outage = [this] { onNetworkError(); };
        nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<decltype(outage)>(flag, std::move(outage)));
      });
  subscriptions.push_back(EventSubscription{EVENT_NETWORK_ERROR, netSub});
}

void PadForm::bindControls() {
  btnPadShow = dynamic_cast<ui::Button*>(FindControl(L"btn_pad_show"));
  btnPadHide = dynamic_cast<ui::Button*>(FindControl(L"btn_pad_hide"));
  chkPadTop = dynamic_cast<ui::CheckBox*>(FindControl(L"chk_pad_top"));
  btnBack = dynamic_cast<ui::Button*>(FindControl(L"btn_back"));
  btnHome = dynamic_cast<ui::Button*>(FindControl(L"btn_home"));
  btnMenu = dynamic_cast<ui::Button*>(FindControl(L"btn_menu"));
  labelPadDelay = FindControl(L"label_pad_delay");
  imagePadDelay = FindControl(L"image_pad_delay");
  delayIndicator.bind(imagePadDelay, labelPadDelay);
  nbase::ThreadManager::PostRepeatedTask(
      kThreadUI, weakFlag.ToWeakCallback(nbase::StdClosure([this] {
        if (delayIndicator.round())
          LogInfo("PadForm: the stream stalled (no delay report for {} ms)",
                  window_handlers::DelayIndicator::kRoundMs * window_handlers::DelayIndicator::kQuietRounds);
      })),
      window_handlers::DelayIndicator::kRoundMs);
  tabboxExtra = dynamic_cast<ui::TabBox*>(FindControl(L"tabbox_extra"));
  chkSave = dynamic_cast<ui::CheckBox*>(FindControl(L"chk_save"));

  auto bindKey = [this](ui::Button* button, int code) {
    if (!button) return;
    button->AttachClick(weakFlag.ToWeakCallback([this, code](ui::EventArgs*) {
      sendKey(code);
      return true;
    }));
  };
  bindKey(btnBack, kKeyBack);
  bindKey(btnHome, kKeyHome);
  bindKey(btnMenu, kKeyAppSwitch);
  if (ui::Control* max = FindControl(L"btn_max")) {
    max->AttachClick([this](ui::EventArgs*) {
      if (!IsMaximized()) maximize();
      return true;
    });
  }
  if (ui::Control* rst = FindControl(L"btn_restore")) {
    rst->AttachClick([this](ui::EventArgs*) {
      if (IsMaximized()) restore();
      return true;
    });
  }
  bindToolControls();
}

void PadForm::sendKey(int code) {
  if (code == kKeyAppSwitch) LogInfo("PadForm::OnClickMenu->input ");
  if (m_padControl) m_padControl->sendKeyCode(code);
  syncKeyCode(code);
}

LRESULT PadForm::OnClose(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  savePosition();
  return PadFormBase::OnClose(uMsg, wParam, lParam, bHandled);
}

LRESULT PadForm::OnDestroy(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  // The picture view is destroyed right after this message: the controller
  // must stop drawing into it first, and the renderer goes before it.
  stop();
  rendererShown.store(nullptr);
  videoRenderer.reset();
  m_padView.store(nullptr);
  return PadFormBase::OnDestroy(uMsg, wParam, lParam, bHandled);
}

void PadForm::OnFinalMessage(HWND hWnd) {
  stop();
  if (pendingSwitch) {
    auto action = std::move(pendingSwitch);
    pendingSwitch = nullptr;
    action();
  }
  tool_bar::closePopup(toolbarForm);
  {
    auto lock = UserManager::getInstance().lock();
    ViewState& view = UserManager::getInstance().getViewState();
    if (!view.syncLeaderPadCode.empty() && view.syncLeaderPadCode == m_padInfo->padCode) view.syncLeaderPadCode.clear();
  }
  PadFormBase::OnFinalMessage(hWnd);
}

LRESULT PadForm::OnSize(UINT uMsg, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  if (wParam != SIZE_MINIMIZED) {
    const int scale = dpiPercent();
    int width = LOWORD(lParam);
    int height = HIWORD(lParam);
    if (scale != 100) {
      width = width * 100 / scale;
      height = height * 100 / scale;
    }
    const int tool = keyMapEditMode ? pad_layout::kToolWidthExpanded : toolBoxHidden ? 0 : pad_layout::kToolWidth;
    const int vw = std::max(0, width - tool);
    const int vh = std::max(0, height - barHeight);
    if (PadView* view = m_padView.load()) {
      // Maximised, the picture keeps its centred box, in the room the
      // desktop gave: the whole client area would take the picture off its
      // box, and a desktop that keeps the window smaller than the screen
      // (a tile) would show none of a box centred on the screen.
      if (IsMaximized())
        placeMaximizedPicture();
      else
        view->Resize(vw, vh, false, true);
      const ui::UiRect client = view->GetClientRect();
      if (videoRenderer) videoRenderer->setViewSize(client.GetWidth(), client.GetHeight());
    }
    if (GetRoot()) buildSideBar();
    placeToolbarForm();
  }
  return PadFormBase::OnSize(uMsg, wParam, lParam, bHandled);
}

// ------------------------------------------------------------------ stream

VideoRenderSink* PadForm::getDisplay() { return rendererShown.load(); }

void PadForm::start() {
  PadInfo pad;
  int64_t userId = 0;
  {
    auto lock = UserManager::getInstance().lock();
    pad = *m_padInfo;
    userId = UserManager::getInstance().getUserInfo().userId;
  }
  PadView* view = m_padView.load();
  LogInfo("PadForm::start equipmentId={} padCode={}", pad.equipmentId, pad.padCode);
  LogInfo("PadForm::start m_padView HWND={}", static_cast<const void*>(view ? view->GetHWND() : nullptr));
  rendererShown.store(nullptr);
  videoRenderer.reset();
  if (view) videoRenderer = std::make_unique<VideoRenderer>(view->GetHWND(), this);
  rendererShown.store(videoRenderer.get());
  const int level = storedQualityLevel();
  LogInfo("PadForm::start qualityLevel={}", level);
  std::shared_ptr<PadBase> controller;
  {
    auto lock = UserManager::getInstance().lock();
    m_padInfo->windowOpen = true;
    auto& controllers = UserManager::getInstance().getPadControlMap();
    auto it = controllers.find(pad.equipmentId);
    if (it != controllers.end()) controller = it->second;
  }
  m_padControl = controller;

  if (controller) {
    auto control = std::dynamic_pointer_cast<PadControl>(controller);
    const bool running = control && control->isRunning();
    LogInfo("PadForm::start m_padControl ok isRunning={}", running);
    controller->updateCardControls();
    controller->setPadForm(this);
    controller->setVideoRenderSink(videoRenderer.get());
    if (control) control->setVideoLevel(level);
    screenMode.store(controller->getRemoteScreenMode());
    LogInfo("PadForm::start remoteScreenMode={}", screenMode.load());
    // A phone lent to this user by another account is started anew, so the
    // session is the window's own.
    if (pad.supplierType == "5" && isAuthorizedToUser(pad, userId, true)) {
      LogInfo("PadForm::start authorised phone, restarting its session");
      startingSession();
      controller->stop2();
      controller->setPadForm(this);
      controller->setVideoRenderSink(videoRenderer.get());
      if (control) {
        control->setVideoLevel(level);
        control->start();
        control->setVideoLevel(level);
      }
    } else if (running) {
      LogInfo("PadForm::start padControl already running, skip start()");
      if (control->hasPlayed())
        picturePlays();
      else
        startingSession();
    } else if (control) {
      // Said on the picture until the session plays (its play notice,
      // which may come on its own thread meanwhile, is posted after this).
      startingSession();
      control->start();
    }
    // A preview taken over plays its sound now.
    if (control) postWindowPlayback(control, true);
  } else {
    LogInfo("PadForm::start m_padControl is null for equipmentId={}", pad.equipmentId);
  }

  updateQualityLabel(level);
  const int64_t started = nowMs();
  m_bigStreamStartTime.store(started);
  stream_event::report(pad, started, 0, nullptr);
}

void PadForm::stop() {
  if (stopped_) return;
  stopped_ = true;
  PadInfo pad;
  {
    auto lock = UserManager::getInstance().lock();
    m_padInfo->windowOpen = false;
    pad = *m_padInfo;
  }
  LogInfo("PadForm::stop()-> m_padControl={}", static_cast<const void*>(m_padControl.get()));
  if (m_padControl) {
    // Frames go back to the card's box; without a card (or with a box that
    // takes no frames) to nowhere, never to the renderer that dies with
    // this window.
    VideoRenderSink* sink = nullptr;
    if (PadCardBase* card = m_padControl->getPadCardItem()) {
      sink = dynamic_cast<ui::VideoBoxNew*>(card->getDisplayBox());
    } else {
      LogInfo("PadForm::stop() fail padCardItem=");
    }
    // The window clears itself first: a start under way on another thread
    // (a recovery's or reassignment's restart) then leaves the sink to this
    // change, and once the sink is set no frame reaches the renderer.
    m_padControl->setPadForm(nullptr);
    m_padControl->setVideoRenderSink(sink);
    if (auto control = std::dynamic_pointer_cast<PadControl>(m_padControl)) {
      control->setVideoLevel(kPreviewLevel);
      postWindowPlayback(control, false);
    }
    // A card out of view (scrolled away meanwhile, or never in view when
    // paged to) does not keep the session the window gives back.
    if (m_padControl->cardPaused()) m_padControl->SendPlayControlReq(true, true);
    m_padControl->updateCardControls();
    m_padControl.reset();
  } else {
    LogInfo("PadForm::stop() fail m_padControl=");
  }
  const int64_t started = m_bigStreamStartTime.exchange(0);
  if (started > 0) stream_event::report(pad, started, nowMs(), stream_event::kEndClosed);
}

void PadForm::onSessionPlaying() {
  nbase::ThreadManager::PostTask(kThreadUI, weakFlag.ToWeakCallback([this] { picturePlays(); }));
}

void PadForm::onError(int code, const std::wstring& message, PadBase* controller) {
  // Read now, on the session's thread: the picture may come before the UI
  // thread handles the notice.
  auto* control = dynamic_cast<PadControl*>(controller);
  const bool beforePlay = control && !control->hasPlayed();
  const int64_t started = m_bigStreamStartTime.exchange(0);
  if (started > 0) {
    PadInfo pad;
    {
      auto lock = UserManager::getInstance().lock();
      pad = *m_padInfo;
    }
    stream_event::report(pad, started, nowMs(), stream_event::endReasonFor(code));
  }
  nbase::ThreadManager::PostTask(kThreadUI, weakFlag.ToWeakCallback([this, code, message, beforePlay] {
    showNoDelay();
    handleSessionError(code, message, beforePlay);
  }));
}

void PadForm::updateQualityLabel(int level) {
  if (ui::Control* button = FindControl(L"btn_quality")) button->SetText(ui_tables::qualityLabel(level));
}

// ------------------------------------------------------------------ notices

void PadForm::onScreenRotation(int rotation) {
  LogInfo("onScreenRotation {}", rotation);
  // The controller calls on its session thread; the layout is the UI
  // thread's.
  nbase::ThreadManager::PostTask(kThreadUI, weakFlag.ToWeakCallback([this, rotation] {
    if (StorageManager::getInstance().getIntegerForKey("screen_direction", 0) != 0) return;
    followRotation([this, rotation] { setScreenMode(rotation == 270 ? 0 : 1); });
  }));
}

// ------------------------------------------------------------------ layout

void PadForm::setScreenMode(int mode) {
  if (!GetHWND() || !ui::IsWindow(GetHWND())) return;
  screenMode.store(mode);
  LogInfo("PadForm::setScreenMode {}", mode);
  ui::Control* left = FindControl(L"box_left");
  ui::Control* right = FindControl(L"box_right");
  if (!left || !right) return;
  const int tool = toolWidth();
  const int workHeight = pad_layout::workAreaHeightOf(*this);
  const bool maximized = IsMaximized();
  const pad_layout::ModeLayout layout = pad_layout::screenModeLayout(pad_layout::kPadForm, mode, tool, maximized,
                                                                     workHeight, ui::UiSize{viewWidth, viewHeight});
  SetMinInfo(layout.minWindow.cx, layout.minWindow.cy);
  if (maximized) {
    placeMaximizedPicture();
  } else {
    SetMaxInfo(layout.maxWindow.cx, layout.maxWindow.cy);
    Resize(layout.windowSize.cx, layout.windowSize.cy, false, true);
    if (videoBox) {
      videoBox->SetFixedWidth(ui::DUI_LENGTH_STRETCH, false);
      videoBox->SetFixedHeight(ui::DUI_LENGTH_STRETCH, false);
    }
  }
  left->SetVisible(layout.sideBoxes);
  right->SetVisible(layout.sideBoxes);
  if (videoRenderer) videoRenderer->setScreenMode(mode == 1 ? 0 : 270);
  if (videoBox) videoBox->setOrientation(mode);
}

void PadForm::maximize() {
  maximizedScreenMode = screenMode.load();
  SetMaxInfo(0, 0);
  if (ui::Control* max = FindControl(L"btn_max")) max->SetVisible(false);
  if (ui::Control* rst = FindControl(L"btn_restore")) rst->SetVisible(true);
  SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  placeMaximizedPicture();
  if (ui::Control* left = FindControl(L"box_left")) left->SetVisible(true);
  if (ui::Control* right = FindControl(L"box_right")) right->SetVisible(true);
}

void PadForm::placeMaximizedPicture() {
  const int scale = dpiPercent();
  const ui::UiRect client = GetClientRect();
  const ui::UiSize room = pad_layout::maximizedRoom(
      pad_layout::monitorWidthOf(*this), pad_layout::workAreaHeightOf(*this),
      ui::UiSize{pad_layout::unscale(client.GetWidth(), scale), pad_layout::unscale(client.GetHeight(), scale)});
  const int mode = screenMode.load();
  const ui::UiSize picture = pad_layout::maximizedPictureIn(mode, toolWidth(), room);
  if (videoBox) {
    videoBox->SetFixedWidth(picture.cx);
    videoBox->SetFixedHeight(picture.cy);
  }
  if (PadView* view = m_padView.load())
    view->SetPos(pad_layout::maximizedViewRect(mode, toolWidth(), room), true, SWP_NOZORDER | SWP_NOACTIVATE);
}

void PadForm::restore() {
  if (screenMode.load() != maximizedScreenMode) setScreenMode(maximizedScreenMode);
  const int mode = screenMode.load();
  const int tool = toolWidth();
  const ui::UiSize max = pad_layout::maxWindowSize(mode, tool, pad_layout::workAreaHeightOf(*this));
  SetMaxInfo(max.cx, max.cy);
  if (ui::Control* maxButton = FindControl(L"btn_max")) maxButton->SetVisible(true);
  if (ui::Control* rst = FindControl(L"btn_restore")) rst->SetVisible(false);
  SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
  if (ui::Control* left = FindControl(L"box_left")) left->SetVisible(false);
  if (ui::Control* right = FindControl(L"box_right")) right->SetVisible(false);
  if (videoBox) {
    videoBox->SetFixedWidth(ui::DUI_LENGTH_STRETCH, false);
    videoBox->SetFixedHeight(ui::DUI_LENGTH_STRETCH, false);
  }
  if (PadView* view = m_padView.load()) {
    const ui::UiRect client = GetClientRect();
    const int scale = dpiPercent();
    view->SetPos(pad_layout::restoredViewRect(pad_layout::unscale(client.GetWidth(), scale),
                                              pad_layout::unscale(client.GetHeight(), scale), tool),
                 true, SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void PadForm::savePosition() {
  const int windowPosition = StorageManager::getInstance().getIntegerForKey("window_position", 0);
  std::string padCode;
  {
    auto lock = UserManager::getInstance().lock();
    if (!pad_layout::takePositionSave(windowPosition, *m_padInfo)) return;
    padCode = m_padInfo->padCode;
  }
  const int mode = screenMode.load();
  pad_layout::PositionRecord record;
  if (IsMaximized()) {
    const ui::UiSize fixed = videoBox ? ui::UiSize{videoBox->GetFixedWidth(), videoBox->GetFixedHeight()}
                                      : ui::UiSize{0, 0};
    record = pad_layout::maximizedRecord(fixed, mode, dpiPercent());
  } else {
    record = pad_layout::normalRecord(GetWindowRect(), mode, toolWidth(), dpiPercent());
  }
  LogInfo("PadForm::savePosition {} x={} y={} w={} h={}", padCode, record.x, record.y, record.w, record.h);
  pad_layout::writeRecord(padCode, record);
}

void PadForm::buildSideBar() {
  auto* box = dynamic_cast<ui::Box*>(FindControl(L"box_tool1"));
  if (!box) return;
  PadInfo pad;
  int64_t userId = 0;
  {
    auto lock = UserManager::getInstance().lock();
    pad = *m_padInfo;
    userId = UserManager::getInstance().getUserInfo().userId;
  }
  const int clientHeight = pad_layout::unscale(GetClientRect().GetHeight(), dpiPercent());
  const tool_bar::Split split = tool_bar::layoutFor(pad, userId, clientHeight);
  overflowTools = split.overflow;
  tool_bar::fillToolBox(box, split.bar, [this](const std::wstring& name) {
    OnClick(name);
    return true;
  });
}

void PadForm::placeToolbarForm() { tool_bar::refreshPopup(toolbarForm, *this, overflowTools); }
