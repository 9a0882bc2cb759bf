// The supplier-"1" window's stream: taking it over from the card and giving
// it back, the controller's notices, the analytics records of a stream
// session, the previous/next switch, and the handlers of the window's own
// controls and event subscriptions.
#include <algorithm>

#include "app/backend/analytics_reporter.h"
#include "app/backend/crash_reporter.h"
#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/utils.h"
#include "app/phone_window/pad_form_bd.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/stream_event.h"
#include "app/phone_window/video_renderer.h"
#include "app/phone_window/window_handlers.h"
#include "app/session/pad_card_base.h"
#include "app/session/pad_control_bd.h"
#include "app/ui/key_markers.h"
#include "app/ui/msgbox.h"
#include "app/ui/ui_tables.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/ui.h"
#include "platform/win/clipboard.h"
#include "platform/win/messages.h"

namespace {

constexpr int kToastMs = 2000;
constexpr int kIdleTimeout = 0x30006;
constexpr int kConnectionLost = 0x3000d;
// The box kind of every stream error.
constexpr int kStreamErrorBox = 1;

// The stored quality level as a label index and a controller level: only 0
// to 3 have a label.
int storedQualityLevel() {
  return std::clamp(StorageManager::getInstance().getIntegerForKey("quality_level", 1), 0,
                    ui_tables::kQualityLevelCount - 1);
}

PadInfo copyOf(const std::shared_ptr<PadInfo>& pad) {
  auto lock = UserManager::getInstance().lock();
  return pad ? *pad : PadInfo{};
}

void reportEnterPod(const PadInfo& pad, const int* failReason) {
  const std::string equipmentId = std::to_string(pad.equipmentId);
  if (failReason) {
    AnalyticsReporter::GetInstance().report("ON_EVENT_ENTER_POD_ERR", {{"padCode", pad.padCode},
                                                                        {"content", std::string("baidu")},
                                                                        {"failReason", std::to_string(*failReason)},
                                                                        {"status", std::string("2")},
                                                                        {"equipmentId", equipmentId}});
  } else {
    AnalyticsReporter::GetInstance().report("ON_EVENT_ENTER_POD", {{"padCode", pad.padCode},
                                                                    {"content", std::string("baidu")},
                                                                    {"status", std::string("1")},
                                                                    {"equipmentId", equipmentId}});
  }
}

}  // namespace

// ------------------------------------------------------------ hand-over

void PadFormBD::start() {
  rendererShown.store(nullptr);
  renderer.reset();
  if (padView) renderer = std::make_unique<D3dRenderer>(padView->GetHWND(), this);
  rendererShown.store(renderer.get());
  const int level = storedQualityLevel();
  qualityLevel.store(level);
  PadInfo pad;
  std::shared_ptr<PadBase> found;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    padInfo->windowOpen = true;
    pad = *padInfo;
    auto& controllers = users.getPadControlMap();
    auto it = controllers.find(pad.equipmentId);
    if (it != controllers.end()) found = it->second;
  }
  controller = std::dynamic_pointer_cast<PadControlBD>(found);
  LogInfo("PadFormBD::start equipmentId={} padCode={} level={}", pad.equipmentId, pad.padCode, level);
  if (controller) {
    // The card's preview player goes; the controller starts over on the
    // large stream, drawing into this window.
    controller->prepareLargeFlow();
    controller->setVideoLevel(level);
    controller->setDisplay(renderer.get());
    controller->setPadForm(this);
    controller->updateCardControls();
    screenMode = controller->getRemoteScreenMode();
    controller->start2();
  } else {
    // The window stays open without a picture; every operation skips the
    // missing controller.
    LogError("PadFormBD::start no controller for equipmentId={}", pad.equipmentId);
  }
  setQualityButton(level);
  const int64_t started = stream_event::nowMs();
  m_bigStreamStartTime.store(started);
  stream_event::report(pad, started, 0, nullptr);
}

void PadFormBD::streamEventClose() {
  if (streamClosed_) return;
  streamClosed_ = true;
  PadInfo pad;
  int syncState = 0;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    padInfo->windowOpen = false;
    pad = *padInfo;
    syncState = users.getViewState().syncState;
  }
  if (controller) {
    // The card's box, or nothing: never the renderer that goes with this
    // window.
    VideoDisplay* cardDisplay = nullptr;
    if (PadCardBase* card = controller->getPadCardItem()) cardDisplay = dynamic_cast<VideoDisplay*>(card->getDisplayBox());
    // The window clears itself first: a start under way on another thread
    // then leaves the display to this change, and once setDisplay returns
    // nothing is drawn into the renderer.
    controller->setPadForm(nullptr);
    controller->setDisplay(cardDisplay);
    // The card's own state: a card out of view (scrolled away meanwhile,
    // or never in view when paged to) gets its stream back paused.
    controller->SendPlayControlReq(controller->cardPaused(), true);
    controller->setLargeFlow(false);
    controller->updateCardControls();
    if (controller->hasLargePlayer() && syncState == 0) {
      // The large player goes and the card's preview starts, also when the
      // large stream was still connecting (its start state is reset too).
      controller->switchToPreview();
    }
  }
  const int64_t started = m_bigStreamStartTime.exchange(0);
  if (started < 1) {
    LogInfo("[StreamEvent] m_bigStreamStartTime is 0, skip reporting (already reported in onErrorCb)");
    return;
  }
  const int64_t ended = stream_event::nowMs();
  LogInfo("[StreamEvent] Close - padCode:{}, startTime:{}, endTime:{}, duration:{}ms", pad.padCode,
          wideToUtf8(formatDateTime(started / 1000)), wideToUtf8(formatDateTime(ended / 1000)), ended - started);
  stream_event::report(pad, started, ended, stream_event::kEndClosed);
}

// ------------------------------------------------------------ notices

void PadFormBD::onStreamConnected() {
  // The window's own level: one chosen from the menu or carried over by a
  // switch must outlive a reconnect, or the stream and the button's label
  // would disagree.
  if (controller) controller->setVideoLevel(qualityLevel.load());
  const PadInfo pad = copyOf(padInfo);
  reportEnterPod(pad, nullptr);
  int64_t userId = 0;
  {
    auto lock = UserManager::getInstance().lock();
    userId = UserManager::getInstance().getUserInfo().userId;
  }
  if (isAuthorizedToUser(pad, userId)) antiFraudScreenshot(pad.padCode);
}

void PadFormBD::onErrorCb(int code) {
  LogInfo("PadFormBD::onErrorCb code={}", code);
  const PadInfo pad = copyOf(padInfo);
  reportEnterPod(pad, &code);
  const int64_t started = m_bigStreamStartTime.exchange(0);
  if (started > 0) stream_event::report(pad, started, stream_event::nowMs(), stream_event::endReasonFor(code));
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, code] {
    showNoDelay();
    showStreamError(code);
  }));
}

void PadFormBD::onDelay(int delay) {
  nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback([this, delay] { showDelay(delay); }));
}

void PadFormBD::showDelay(int ms) { delayIndicator.show(ms); }

void PadFormBD::showNoDelay() { delayIndicator.showNone(); }

void PadFormBD::showStreamError(int code) {
  // Every error notice of the stream ends in one of these boxes; a node that
  // stays unreachable keeps sending them, and the user needs only one.
  if (!openBoxes.tryOpen(kStreamErrorBox, GetHWND())) {
    LogDebug("PadFormBD::showStreamError code={} while the stream's box is up: not shown again", code);
    return;
  }
  if (code == kIdleTimeout || code == kConnectionLost) {
    const wchar_t* text = code == kIdleTimeout ? L"长时间未操作云机，已自动托管到云端（云机内应用仍在运行）"
                                               : L"云机已断开连接，请点击重连";
    nim_comp::ShowMsgBox(
        GetHWND(),
        ToWeakCallback([this](nim_comp::MsgBoxRet ret, bool) {
          openBoxes.closed(kStreamErrorBox);
          if (ret == nim_comp::MB_YES) {
            markActivity();
            if (controller) controller->start2();
          } else {
            // The close hands the stream back, which restarts the card's
            // preview once.
            Close(1);
          }
        }),
        text, false, L"系统提示", false, L"重连", false, L"退出", false);
    return;
  }
  const wchar_t* text = L"云手机网络发生故障，请重新连接";
  switch (code) {
    case 0x30012:
      text = L"云手机已到期，请尽快续费";
      break;
    case 0x30005:
    case 0x30026:
    case 0x300c9:
      text = L"云手机被其他客户端控制，若非本人操作，请及时联系客服";
      break;
    case 0x4006e:
      text = L"您的网络状况不太好，重连超时";
      break;
    default:
      break;
  }
  nim_comp::ShowMsgBox(GetHWND(), ToWeakCallback([this](nim_comp::MsgBoxRet, bool) {
                         openBoxes.closed(kStreamErrorBox);
                         Close(1);
                       }),
                       text, false, L"提示", false, L"STRING_OK", true);
}

void PadFormBD::setQualityButton(int level) {
  // Looked up here: the stream starts before the window keeps its controls.
  if (ui::Control* button = FindControl(L"btn_quality")) button->SetText(ui_tables::qualityLabel(level));
}

// ------------------------------------------------------------ switch

void PadFormBD::below() { switchTo(false); }

void PadFormBD::upper() { switchTo(true); }

void PadFormBD::switchTo(bool previous) {
  CrashReporter::GetInstance()->setFunctionPoint(previous ? "PC_CLICK_CLOUD_MACHINE_PREV_DEVICE"
                                                          : "PC_CLICK_CLOUD_MACHINE_NEXT_DEVICE");
  PadInfo pad;
  bool syncRunning = false;
  {
    UserManager& users = UserManager::getInstance();
    auto lock = users.lock();
    pad = *padInfo;
    syncRunning = users.getViewState().syncState == 1;
  }
  if (syncRunning) {
    nim_comp::Toast::ShowToast(L"同步操作过程中，不支持该功能", kToastMs, GetHWND());
    return;
  }
  if (!previous) LogInfo("############ below input");
  const std::shared_ptr<PadInfo> target = window_handlers::switchTarget(pad, previous, "PadFormBD");
  if (!target) return;
  window_handlers::handOverSwitch(*this, pad, screenMode, *target);
  Close(1);
  // The window keeps its own record to the end: its final message releases
  // the lead of its own phone, not the target's.
  switchAction = [target] { window_handlers::openSwitchTarget(target); };
}

// ------------------------------------------------------------ handlers

void PadFormBD::attachControlHandlers() {
  auto click = [this](const wchar_t* name, bool (PadFormBD::*handler)()) {
    if (ui::Control* c = FindControl(name)) c->AttachClick([this, handler](ui::EventArgs*) { return (this->*handler)(); });
  };
  auto check = [this](const wchar_t* name, const std::function<bool(bool)>& handler) {
    if (ui::Control* c = FindControl(name)) {
      c->AttachSelect([handler](ui::EventArgs*) { return handler(true); });
      c->AttachUnSelect([handler](ui::EventArgs*) { return handler(false); });
    }
  };
  check(L"chk_sync", [this](bool paused) {
    pauseSync = paused;
    return true;
  });
  click(L"btn_back", &PadFormBD::onBackClick);
  click(L"btn_home", &PadFormBD::onHomeClick);
  click(L"btn_menu", &PadFormBD::onMenuClick);
  click(L"label_pad_code", &PadFormBD::onCopyPadCode);
  click(L"btn_quality", &PadFormBD::onQualityMenu);
  click(L"btn_pad_show", &PadFormBD::onShowToolBox);
  click(L"btn_pad_hide", &PadFormBD::onHideToolBox);
  check(L"chk_pad_top", [this](bool pinned) { return onPin(pinned); });
  click(L"btn_more_menu", &PadFormBD::onKeyMapMenu);
  click(L"btn_add_joystick", &PadFormBD::onAddJoystick);
  click(L"btn_add_onekey", &PadFormBD::onAddKey);
  click(L"btn_cancel", &PadFormBD::onCancelKeyEdit);
  if (ui::Control* c = FindControl(L"btn_save")) c->AttachClick([this](ui::EventArgs*) { return onLeaveKeyEditor(true); });
  if (ui::Control* c = FindControl(L"btn_hide2")) c->AttachClick([this](ui::EventArgs*) { return onLeaveKeyEditor(false); });
  check(L"chk_open_keyboard", [this](bool on) { return onKeyMap(on); });
}

void PadFormBD::showWhileAlive(const std::vector<const wchar_t*>& names, bool show) {
  for (const wchar_t* name : names)
    if (ui::Control* c = FindControl(name)) c->SetVisible(show);
}

void PadFormBD::subscribeEvents() {
  int id = 0;
  {
    auto lock = UserManager::getInstance().lock();
    id = padInfo->equipmentId;
  }
  // The buses call on the posting thread; what shows goes to the UI thread,
  // dropped once the window is gone.
  auto post = [this](std::function<void()> task) {
    nbase::ThreadManager::PostTask(kThreadUI, ToWeakCallback(std::move(task)));
  };
  const int upload = EventBus<int, std::wstring, int>::getInstance().addEvent(
      EVENT_UPLOAD_UPDATE, [this, id, post](int equipment, const std::wstring& text, int ms) {
        if (equipment != id) return;
        post([this, text, ms] { noticeToast.show(*this, text, ms); });
      });
  subscriptions.push_back(EventSubscription{EVENT_UPLOAD_UPDATE, upload});
  auto& ints = EventBus<int>::getInstance();
  const struct {
    const char* event;
    std::vector<const wchar_t*> names;
    bool show;
  } toggles[] = {
      {EVENT_MACRO_START_UPDATE, {L"btn_macro_running", L"label_macro_running"}, true},
      {EVENT_MACRO_END_UPDATE, {L"btn_macro_running", L"label_macro_running"}, false},
      {EVENT_CLOSE_SYNC, {L"chk_sync", L"ctl_sync_status"}, false},
  };
  for (const auto& t : toggles) {
    const std::vector<const wchar_t*> names = t.names;
    const bool show = t.show;
    const int sub = ints.addEvent(t.event, [this, id, post, names, show](int equipment) {
      if (equipment != id) return;
      post([this, names, show] { showWhileAlive(names, show); });
    });
    subscriptions.push_back(EventSubscription{t.event, sub});
  }
}

bool PadFormBD::onCopyPadCode() {
  ui::Control* label = FindControl(L"label_pad_code");
  win::SetClipboardText(label ? label->GetUTF8Text() : std::string());
  nim_comp::Toast::ShowToast(L"云机ID已复制到剪切板", kToastMs, GetHWND());
  return true;
}

bool PadFormBD::onQualityMenu() {
  window_handlers::showQualityMenu(*this, qualityButton, [this](int level) { chooseQuality(level); });
  return true;
}

void PadFormBD::chooseQuality(int level) {
  qualityLevel.store(level);
  if (controller) controller->setVideoLevel(level);
  setQualityButton(level);
  auto lock = UserManager::getInstance().lock();
  padInfo->qualityLevel = level;
}

bool PadFormBD::onShowToolBox() { return showToolBox(true); }

bool PadFormBD::onHideToolBox() { return showToolBox(false); }

bool PadFormBD::showToolBox(bool show) {
  if (showToolButton) showToolButton->SetVisible(!show);
  if (hideToolButton) hideToolButton->SetVisible(show);
  showWhileAlive({L"box_tool"}, show);
  toolBoxHidden = !show;
  // The layout runs again for the client area as it is.
  const ui::UiRect client = GetClientRect();
  SendMessage(WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.GetWidth(), client.GetHeight()));
  return true;
}

bool PadFormBD::onPin(bool pinned) {
  window_handlers::setPinned(*this, pinned);
  auto lock = UserManager::getInstance().lock();
  padInfo->topmost = pinned;
  return true;
}

bool PadFormBD::onKeyMapMenu() {
  window_handlers::showKeyMapMenu(*this);
  return true;
}

bool PadFormBD::onAddJoystick() {
  window_handlers::addJoystick(*this, keyOverlay);
  return true;
}

bool PadFormBD::onAddKey() {
  window_handlers::addKeyButton(*this, keyOverlay);
  return true;
}

bool PadFormBD::onCancelKeyEdit() {
  if (keyOverlay) keyOverlay->buildKeys();
  return true;
}

bool PadFormBD::onKeyMap(bool on) {
  StorageManager::getInstance().setBoolForKey("open_keymap", on);
  updateToolbarPopup();
  return true;
}
