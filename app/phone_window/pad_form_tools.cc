// PadForm's tool box and dialogs: the handlers of the window's own controls,
// the tool commands of the side bar and its pop-up, the phone switch, the
// ADB panel and the boxes of stream errors. Everything runs on the UI
// thread but the ADB replies (an HTTP worker), the ADB polling and the
// shake (thread 1); what runs later is bound to the window's flags.
#include <json/json.h>

#include <algorithm>
#include <utility>

#include "app/backend/crash_reporter.h"
#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/json_text.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/core/utils.h"
#include "app/phone_window/pad_form.h"
#include "app/phone_window/pad_view.h"
#include "app/phone_window/toolbar_form.h"
#include "app/phone_window/video_renderer.h"
#include "app/phone_window/window_handlers.h"
#include "app/session/pad_control.h"
#include "app/session/video_box_new.h"
#include "app/ui/key_markers.h"
#include "app/ui/msgbox.h"
#include "app/ui/ui_tables.h"
#include "app/ui/window_class_names.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/nim_comp/windows_manager.h"
#include "platform/kit/ui/box.h"
#include "platform/kit/ui/widgets.h"
#include "platform/win/messages.h"

namespace {

constexpr int kToastMs = 2000;
constexpr int kCopyToastMs = 1000;
constexpr int kSaveTrafficLevel = 3;
constexpr int kAdbPollMs = 1000;
constexpr int kAdbPollTimes = 20;
// Box kinds of the window.
constexpr int kAdbFailureBox = 1;

// Stream errors of the session facade.
constexpr int kErrIdle = 60309014;
constexpr int kErrMultiLogin = 60309009;
constexpr int kErrKicked = 60309013;
constexpr int kErrQuiet = 60701003;
constexpr int kErrKeyMismatch = 60102022;
constexpr int kErrNotAssigned = 60103002;
// A request to the platform failed in transport.
constexpr int kErrPlatformUnreachable = 60702001;
// The platform refused the access keys: credential recovery takes over.
constexpr int kErrKeysRefused = 60102029;

// What the picture view says while the picture is stopped.
constexpr wchar_t kStatusConnecting[] = L"正在连接云手机…";
constexpr wchar_t kStatusReconnecting[] = L"连接已断开，正在重新连接…";
constexpr wchar_t kStatusUnreachable[] = L"网络异常，恢复后将自动重新连接…";
constexpr wchar_t kStatusFailed[] = L"云手机连接失败";
// Stream errors reported by code alone.
constexpr int kErrHosted = 196614;

std::mutex g_pollerMutex;
PadForm::AdbPoller g_poller;

int64_t numberOf(const Json::Value& v) {
  if (v.isIntegral()) return v.asInt64();
  if (v.isDouble()) return static_cast<int64_t>(v.asDouble());
  if (v.isString()) return parseLeadingInt(utf8ToWide(v.asString()));
  return 0;
}

// The key path as one shell word: quoted when it holds blanks (or quotes).
std::string shellWord(const std::string& path) {
  if (path.find_first_of(" \t'\"") == std::string::npos) return path;
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

int storedQualityLevel() {
  return std::clamp(StorageManager::getInstance().getIntegerForKey("quality_level", 1), 0,
                    ui_tables::kQualityLevelCount - 1);
}

}  // namespace

void PadForm::setAdbPollerForTesting(AdbPoller poller) {
  std::lock_guard<std::mutex> lock(g_pollerMutex);
  g_poller = std::move(poller);
}

ui::MyBox* PadForm::keyOverlay() { return dynamic_cast<ui::MyBox*>(FindControl(L"box_mask")); }

// ------------------------------------------------------------------ controls

void PadForm::bindToolControls() {
  auto click = [this](const wchar_t* name, std::function<void()> handler) {
    if (ui::Control* c = FindControl(name))
      c->AttachClick(weakFlag.ToWeakCallback([handler = std::move(handler)](ui::EventArgs*) {
        handler();
        return true;
      }));
  };
  auto check = [this](const wchar_t* name, std::function<void(bool)> handler) {
    auto* c = dynamic_cast<ui::CheckBox*>(FindControl(name));
    if (!c) return;
    c->AttachSelect(weakFlag.ToWeakCallback([handler](ui::EventArgs*) {
      handler(true);
      return true;
    }));
    c->AttachUnSelect(weakFlag.ToWeakCallback([handler](ui::EventArgs*) {
      handler(false);
      return true;
    }));
  };
  click(L"btn_pad_hide", [this] { showToolBox(false); });
  click(L"btn_pad_show", [this] { showToolBox(true); });
  click(L"btn_quality", [this] {
    window_handlers::showQualityMenu(*this, FindControl(L"btn_quality"), [this](int level) { chooseQuality(level); });
  });
  check(L"chk_save", [this](bool ticked) { onSaveTraffic(ticked); });
  check(L"chk_sync", [this](bool paused) { m_pauseSync = paused; });
  check(L"chk_pad_top", [this](bool pinned) { onPin(pinned); });
  click(L"label_pad_code", [this] {
    ui::Control* label = FindControl(L"label_pad_code");
    copyText(label ? label->GetText() : std::wstring(), L"云机ID已复制到剪切板", kToastMs);
  });
  click(L"btn_close", [this] { onCloseButton(); });
  check(L"chk_open_keyboard", [this](bool on) {
    StorageManager::getInstance().setBoolForKey("open_keymap", on);
    placeToolbarForm();
  });
  click(L"btn_more_menu", [this] { window_handlers::showKeyMapMenu(*this); });
  click(L"btn_add_joystick", [this] {
    ui::MyBox* overlay = keyOverlay();
    if (overlay) overlay->SetVisible(true);
    window_handlers::addJoystick(*this, overlay);
  });
  click(L"btn_add_onekey", [this] { window_handlers::addKeyButton(*this, keyOverlay()); });
  click(L"btn_save", [this] { leaveKeyEditor(true, true); });
  click(L"btn_cancel", [this] {
    if (ui::MyBox* overlay = keyOverlay()) overlay->buildKeys();
  });
  click(L"btn_hide1", [this] { leaveKeyEditor(false, false); });
  click(L"btn_hide2", [this] { leaveKeyEditor(false, true); });
  check(L"chk_open_adb", [this](bool on) {
    adbRequested = on;
    reqUpdateAdb(on);
  });
  click(L"btn_copy_address", [this] {
    const AdbState adb = getAdbState();
    const std::string target = adb.status != 0 ? adb.address : std::string("未开启");
    copyText(utf8ToWide("adb connect " + target), L"文本已复制到剪切板", kCopyToastMs);
  });
  click(L"btn_copy_key", [this] {
    // No key ships with the program: the setting names the user's own key
    // file, and the line is for a POSIX shell.
    const std::string path = StorageManager::getInstance().getStringForKey(
        "adb_key_path", wideToUtf8(AppConfig::getInstance().getAppDir()) + "adb/adbkey");
    copyText(utf8ToWide("export ADB_VENDOR_KEYS=" + shellWord(path)), L"文本已复制到剪切板", kCopyToastMs);
  });
  click(L"btn_help", [] {
    if (!openWithShell(utf8ToWide(AppConfig::getInstance().getAdbHelpUrl())))
      LogError("PadForm: the ADB help page could not be opened");
  });
}

void PadForm::showToolBox(bool show) {
  if (btnPadShow) btnPadShow->SetVisible(!show);
  if (btnPadHide) btnPadHide->SetVisible(show);
  if (ui::Control* tools = FindControl(L"box_tool")) tools->SetVisible(show);
  toolBoxHidden = !show;
  // The layout runs again for the client area as it is.
  const ui::UiRect client = GetClientRect();
  SendMessage(WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.GetWidth(), client.GetHeight()));
}

void PadForm::chooseQuality(int level) {
  if (auto control = std::dynamic_pointer_cast<PadControl>(m_padControl)) control->setVideoLevel(level);
  updateQualityLabel(level);
  auto lock = UserManager::getInstance().lock();
  m_padInfo->qualityLevel = level;
}

void PadForm::onSaveTraffic(bool ticked) {
  if (!chkSave) return;
  // The tick follows the answer, not the click.
  chkSave->Selected(!ticked, false);
  auto answer = [this, ticked](nim_comp::MsgBoxRet ret, bool) {
    if (ret != nim_comp::MB_YES) return;
    chkSave->Selected(ticked, false);
    // Leaving restores the stored level, not the menu's last choice; the
    // phone's own level stays as it was.
    const int level = ticked ? kSaveTrafficLevel : storedQualityLevel();
    if (auto control = std::dynamic_pointer_cast<PadControl>(m_padControl)) control->setVideoLevel(level);
    updateQualityLabel(level);
  };
  if (ticked) {
    nim_comp::ShowMsgBox(GetHWND(), weakFlag.ToWeakCallback(answer),
                         L"开启省流模式，会极大降低画质，但是无操作超时时间延长至24小时，是否要开启省流模式？", false,
                         L"系统提示", false, L"开启", false, L"取消", false);
  } else {
    nim_comp::ShowMsgBox(GetHWND(), weakFlag.ToWeakCallback(answer), L"是否关闭省流模式？", false, L"系统提示",
                         false, L"关闭", false, L"取消", false);
  }
}

void PadForm::onPin(bool pinned) {
  window_handlers::setPinned(*this, pinned);
  auto lock = UserManager::getInstance().lock();
  m_padInfo->topmost = pinned;
}

void PadForm::copyText(const std::wstring& text, const std::wstring& toast, int ms) {
  if (ui::IWindowHost* host = ui::GetWindowHost()) host->SetClipboardText(text);
  nim_comp::Toast::ShowToast(toast, ms, GetHWND());
}

void PadForm::onCloseButton() {
  if (window_handlers::refuseLeaderClose(*this, getPadCode(), window_class::kPadForm)) return;
  Close();
}

// ------------------------------------------------------------------ key-mapping editor

void PadForm::openKeyEditor() {
  if (IsMaximized()) restore();
  if (ui::Control* tools = FindControl(L"box_tool")) tools->SetVisible(false);
  if (ui::MyBox* overlay = keyOverlay()) {
    overlay->SetVisible(true);
    overlay->buildKeys();
  }
  if (tabboxExtra) {
    tabboxExtra->SelectItem(FindControl(L"page_keymap"));
    tabboxExtra->SetVisible(true);
  }
  keyMapEditMode = true;
  setScreenMode(screenMode.load());
  if (m_padControl) {
    // The picture is drawn inside the overlay while the keys are placed.
    m_padControl->setVideoRenderSink(videoBox);
    if (PadView* view = m_padView.load()) view->ShowWindow(false, false);
  }
}

void PadForm::openAdbPanel() {
  // The panel's own page of the tool area; its close ("btn_hide2") leaves
  // it like the key-mapping editor.
  if (IsMaximized()) restore();
  if (ui::Control* tools = FindControl(L"box_tool")) tools->SetVisible(false);
  if (tabboxExtra) {
    tabboxExtra->SelectItem(FindControl(L"page_adb"));
    tabboxExtra->SetVisible(true);
  }
  keyMapEditMode = true;
  setScreenMode(screenMode.load());
  reqAdbDetail();
}

void PadForm::leaveKeyEditor(bool save, bool pictureBack) {
  if (ui::Control* tools = FindControl(L"box_tool")) tools->SetVisible(true);
  if (save) {
    if (ui::MyBox* overlay = keyOverlay()) {
      overlay->saveKeyConfig();
      overlay->SetVisible(false);
    }
    loadKeyMap();
  }
  if (tabboxExtra) tabboxExtra->SetVisible(false);
  keyMapEditMode = false;
  setScreenMode(screenMode.load());
  if (pictureBack && m_padControl) {
    m_padControl->setVideoRenderSink(videoRenderer.get());
    if (PadView* view = m_padView.load()) view->ShowWindow(true, false);
  }
}

// ------------------------------------------------------------------ tool commands

void PadForm::OnClick(const std::wstring& name) {
  LogInfo("PadForm::OnClick {}", wideToUtf8(name));
  auto control = std::dynamic_pointer_cast<PadControl>(m_padControl);
  if (name == L"volume_up") {
    if (control) control->volumeUp();
  } else if (name == L"volume_down") {
    if (control) control->volumeDown();
  } else if (name == L"clipboard") {
    window_handlers::openPasteBoard(*this);
  } else if (name == L"screenshot_local" || name == L"screenshot") {
    if (!control) return;
    const bool local = name == L"screenshot_local";
    // The success toast waits for the service's answer (and, for the
    // folder, the written picture); a failure says nothing more than the
    // log line and, for a lost connection, the network-error notice.
    control->padScreenshots(local, [this, local, flag = weakFlag.GetWeakFlag()](bool ok) {
      if (!ok) return;
      nbase::ThreadManager::PostTask(kThreadUI, nbase::WeakCallback<std::function<void()>>(flag, [this, local] {
        nim_comp::Toast::ShowToast(local ? L"截图成功，请到本地截图目录中查看" : L"截图成功，请到云机相册中查看",
                                   kToastMs, GetHWND());
      }));
    });
  } else if (name == L"screenshot_dir") {
    window_handlers::openScreenshotFolder();
  } else if (name == L"keyboard") {
    openKeyEditor();
  } else if (name == L"adb") {
    openAdbPanel();
  } else if (name == L"rotation") {
    rotate();
  } else if (name == L"upload") {
    openUploadDialog();
  } else if (name == L"shake") {
    // The controller's shake waits between its samples.
    if (std::shared_ptr<PadBase> shaken = m_padControl)
      nbase::ThreadManager::PostTask(kThreadMisc, [shaken] { shaken->shake(); });
  } else if (name == L"blow") {
    toggleBlow();
  } else if (name == L"more") {
    tool_bar::togglePopup(toolbarForm, this, overflowTools);
  } else if (name == L"below") {
    below();
  } else if (name == L"upper") {
    upper();
  }
}

void PadForm::rotate() {
  const ui::UiPoint centre = windowCentre();
  const int mode = screenMode.load() == 1 ? 0 : 1;
  if (m_padControl) m_padControl->setScreenMode(mode);
  setScreenMode(mode);
  centreOn(centre.x, centre.y);
}

void PadForm::openUploadDialog() {
  window_handlers::chooseFilesToUpload(*this, [this](int result, const std::wstring& path) { uploadFile(result, path); });
}

void PadForm::toggleBlow() {
  // A supplier-5 phone gets nothing for it: only the setting changes.
  blowOn = !blowOn;
  StorageManager::getInstance().setBoolForKey("blow_status", blowOn);
  placeToolbarForm();
}

// ------------------------------------------------------------------ switching

void PadForm::below() { switchTo(false); }

void PadForm::upper() { switchTo(true); }

void PadForm::switchTo(bool previous) {
  CrashReporter::GetInstance()->setFunctionPoint(previous ? "PC_CLICK_CLOUD_MACHINE_PREV_DEVICE"
                                                          : "PC_CLICK_CLOUD_MACHINE_NEXT_DEVICE");
  if (previous) LogInfo("############ upper input");
  else LogInfo("############ below input");
  PadInfo pad;
  {
    auto lock = UserManager::getInstance().lock();
    pad = *m_padInfo;
  }
  const std::shared_ptr<PadInfo> target = window_handlers::switchTarget(pad, previous, "PadForm");
  if (!target) return;
  // A refused switch leaves the target's record as it was: its next
  // ordinary opening must not take this window's place.
  if (window_handlers::refuseLeaderClose(*this, pad.padCode, window_class::kPadForm)) return;
  window_handlers::handOverSwitch(*this, pad, screenMode.load(), *target);
  Close();
  pendingSwitch = [target] { window_handlers::openSwitchTarget(target); };
  if (previous) LogInfo("############ upper end");
  else LogInfo("############ below end");
}

// ------------------------------------------------------------------ stream errors

void PadForm::handleSessionError(int code, const std::wstring& message, bool beforePlay) {
  LogInfo("PadForm::onSessionError code={} message={}", code, wideToUtf8(message));
  const wchar_t* restartText = nullptr;
  switch (code) {
    case kErrIdle:
      restartText = L"设备长时间未操作，已自动断开连接";
      break;
    case kErrMultiLogin:
      restartText = L"云机多端登录，已经挤下线";
      break;
    case kErrKicked:
      restartText = L"云机已被后台踢下线";
      break;
    case kErrKeyMismatch:
      nim_comp::ShowMsgBox(GetHWND(), nullptr, L"AccessKey与userld不匹配，请及时联系客服", false,
                           L"STRING_SYSTEM_TIPS", true, L"STRING_OK", true);
      return;
    case kErrNotAssigned:
      nim_comp::ShowMsgBox(
          GetHWND(),
          weakFlag.ToWeakCallback([this](nim_comp::MsgBoxRet ret, bool) {
            if (ret != nim_comp::MB_YES) return;
            // The assignment asks the service and waits for it: not on the
            // UI thread.
            if (auto control = std::dynamic_pointer_cast<PadControl>(m_padControl))
              nbase::ThreadManager::PostTask(kThreadMisc, [control] { control->padAssignToUser(true); });
          }),
          L"实例未分配给用户，请重新连接！", false, L"系统提示", false, L"重连", false, L"取消", false);
      return;
    case kErrQuiet:
      // The session reconnects by itself: said on the picture, no box.
      lastFailureCode = code;
      pictureStopped(kStatusReconnecting, false);
      return;
    default: {
      lastFailureCode = code;
      if (code == kErrPlatformUnreachable) {
        // No answer from the platform: the main window's network box tells
        // of an outage; the minute of trying is counted from its end.
        lastFailureTransport = true;
        pictureStopped(kStatusUnreachable, true);
        // A session that played asks the platform again by itself; a start
        // that never got a session is tried again here, so that the window
        // plays soon after the outage, not at the next keys refresh.
        if (beforePlay) armStartRetry();
        return;
      }
      if (PadControl::isSessionOwnCode(code)) {
        // The channel or the node failed: the session's own reconnection
        // (and a fresh session from the platform among it) goes on.
        pictureStopped(kStatusReconnecting, false);
        return;
      }
      // The platform answered.
      lastFailureTransport = false;
      if (code == kErrKeysRefused) {
        // Credential recovery fetches new keys and rebuilds the session.
        pictureStopped(kStatusConnecting, false);
        return;
      }
      if (!beforePlay) {
        // A session that played goes on asking for the phone: the minute
        // without a picture decides.
        pictureStopped(kStatusReconnecting, false);
        return;
      }
      // The platform refused the phone at the window's start (or no
      // session could be made): nothing brings the picture back by itself.
      refusedCode = code;
      pictureStopped(kStatusFailed, false);
      checkGivenUp();
      return;
    }
  }
  if (errorBoxSuppressed.load()) return;
  nim_comp::ShowMsgBox(GetHWND(), weakFlag.ToWeakCallback([this](nim_comp::MsgBoxRet ret, bool) {
                         if (ret == nim_comp::MB_YES) {
                           restartPreview();
                         } else {
                           LogInfo("PadForm::onErrorCb()->Close ");
                           Close();
                         }
                       }),
                       restartText, false, L"STRING_SYSTEM_TIPS", true, L"STRING_OK", true);
}

void PadForm::showStartFailure(int code) {
  if (!startFailureText.empty() || picturePlaying) return;
  LogInfo("PadForm::showStartFailure code={}", code);
  startFailureText = utf8ToWide(PadControl::formatString("云手机发生错误，请重新连接，错误码：%d", code));
  // A box the window takes back itself (dismissStartFailure) calls nothing.
  nim_comp::ShowMsgBox(GetHWND(), weakFlag.ToWeakCallback([this](nim_comp::MsgBoxRet ret, bool) {
                         startFailureText.clear();
                         if (ret != nim_comp::MB_YES) {
                           LogInfo("PadForm::showStartFailure closed");
                           Close();
                           return;
                         }
                         auto control = std::dynamic_pointer_cast<PadControl>(m_padControl);
                         if (!control) return;
                         LogInfo("PadForm::showStartFailure reconnect");
                         refusedCode = 0;
                         lastFailureTransport = false;
                         pictureStopped(kStatusConnecting, true);
                         control->startAfresh();
                       }),
                       startFailureText, false, L"系统提示", false, L"重连", false, L"关闭", false);
}

void PadForm::dismissStartFailure() {
  if (startFailureText.empty()) return;
  nim_comp::DismissMsgBoxes(GetHWND(), std::exchange(startFailureText, std::wstring()));
}

void PadForm::setStatusText(const std::wstring& text) {
  statusText = text;
  // The picture view shows it over a stopped picture; until the view has
  // shown one it is hidden, and the box below it shows the text.
  if (statusLabel) {
    statusLabel->SetText(text);
    statusLabel->SetVisible(!text.empty());
  }
  if (PadView* view = m_padView.load()) view->setStatusText(text);
}

void PadForm::pictureStopped(const std::wstring& status, bool restartCount) {
  picturePlaying = false;
  setStatusText(status);
  if (stalled && !restartCount) return;
  stalled = true;
  minutePassed = false;
  armGiveUpCheck(kGiveUpMs);
}

void PadForm::armGiveUpCheck(int64_t delayMs) {
  giveUpFlag.Cancel();
  nbase::ThreadManager::PostDelayedTask(kThreadUI, giveUpFlag.ToWeakCallback([this] {
                                          minutePassed = true;
                                          checkGivenUp();
                                        }),
                                        delayMs);
}

void PadForm::checkGivenUp() {
  if (picturePlaying || !stalled || !startFailureText.empty()) return;
  // The main window's network box is up (one box at a spot), or credential
  // recovery still rebuilds the session: asked again a little later.
  auto control = std::dynamic_pointer_cast<PadControl>(m_padControl);
  const int32_t recovery = control ? control->getRecoveryState() : 0;
  const bool waiting = UserManager::getInstance().isNetworkErrorLatched() || recovery == 1 || recovery == 2;
  if (waiting || (minutePassed && refusedCode == 0 && lastFailureTransport)) {
    // Before the minute has passed its own check is still due.
    if (minutePassed) armGiveUpCheck(kGiveUpRecheckMs);
    return;
  }
  if (refusedCode != 0) {
    showStartFailure(refusedCode);
    return;
  }
  if (minutePassed) showStartFailure(lastFailureCode);
}

void PadForm::armStartRetry() {
  const int64_t delayMs = startRetryMs;
  startRetryMs = std::min<int64_t>(2 * startRetryMs, kStartRetryMostMs);
  startRetryFlag.Cancel();
  nbase::ThreadManager::PostDelayedTask(kThreadUI, startRetryFlag.ToWeakCallback([this] {
                                          if (picturePlaying) return;
                                          if (auto control = std::dynamic_pointer_cast<PadControl>(m_padControl))
                                            control->retryStalledWindow();
                                        }),
                                        delayMs);
}

void PadForm::picturePlays() {
  startRetryFlag.Cancel();
  startRetryMs = kStartRetryFirstMs;
  picturePlaying = true;
  stalled = false;
  minutePassed = false;
  lastFailureTransport = false;
  refusedCode = 0;
  giveUpFlag.Cancel();
  setStatusText(L"");
  dismissStartFailure();
}

void PadForm::startingSession() { pictureStopped(kStatusConnecting, true); }

void PadForm::sessionStarted() {
  if (picturePlaying || !stalled) return;
  lastFailureTransport = false;
  refusedCode = 0;
  pictureStopped(kStatusConnecting, true);
}

void PadForm::onNetworkError() {
  if (picturePlaying) return;
  dismissStartFailure();
  if (stalled) armGiveUpCheck(kGiveUpMs);
}

void PadForm::restartPreview() {
  const std::shared_ptr<PadBase> controller = m_padControl;
  if (!controller) return;
  // The run flag is cleared and its mutex let go before the stop: the stop
  // joins the facade thread on which a play notice may wait for the mutex.
  if (auto control = std::dynamic_pointer_cast<PadControl>(controller)) control->clearRunning();
  controller->stop2();
  Close();
  controller->setPadForm(nullptr);
  // The card's preview, when the card is in view.
  if (!controller->cardPaused()) controller->start2();
  LogInfo("PadForm::onErrorCb()->start ");
}

void PadForm::showStreamError(int code) {
  LogInfo("PadForm::showStreamError code={}", code);
  auto close = weakFlag.ToWeakCallback([this](nim_comp::MsgBoxRet, bool) { Close(); });
  if (code == kErrHosted) {
    nim_comp::ShowMsgBox(GetHWND(), weakFlag.ToWeakCallback([this](nim_comp::MsgBoxRet ret, bool) {
                           if (ret != nim_comp::MB_YES) {
                             Close();
                             return;
                           }
                           if (auto control = std::dynamic_pointer_cast<PadControl>(m_padControl)) control->start();
                         }),
                         L"长时间未操作云机，已自动托管到云端（云机内应用仍在运行）", false, L"系统提示", false, L"重连",
                         false, L"退出", false);
  } else if (code == kErrMultiLogin) {
    nim_comp::ShowMsgBox(GetHWND(), close, L"该账号已被其他端口登录，导致该云机断连，请勿多端登录！（云机内应用正常运行中）",
                         false, L"提示", false, L"STRING_OK", true);
  } else {
    // Any other code says so, with the code, rather than an empty box.
    nim_comp::ShowMsgBox(GetHWND(), close,
                         utf8ToWide(PadControl::formatString("云手机发生错误，请重新连接，错误码：%d", code)), false,
                         L"提示", false, L"STRING_OK", true);
  }
}

// ------------------------------------------------------------------ ADB

PadForm::AdbState PadForm::getAdbState() const {
  std::lock_guard<std::mutex> lock(adbMutex);
  return AdbState{adbStatus, adbAddress, adbExpireTime};
}

void PadForm::reqAdbDetail() {
  Json::Value body(Json::objectValue);
  body["padCode"] = getPadCode();
  const uint64_t request = ++adbRequests;
  HttpManager::GetInstance()->http_post_token(
      AppConfig::getInstance().getApiBaseUrl() + L"/vexacloud/api/volcano/detailPod", compactJson(body),
      weakFlag.ToWeakCallback([this, request](const Json::Value& reply) { onAdbDetail(reply, request); }),
      weakFlag.ToWeakCallback([this](int code, const std::wstring& message) {
        // While polling, the repetitions wait out the streak's back-off.
        const bool first = !adbBackoff.inStreak();
        const int64_t wait = adbBackoff.failed(getPadCode());
        if (adbRequested.load()) adbSkipPolls = static_cast<int>(std::max<int64_t>(0, wait / kAdbPollMs - 1));
        if (first)
          LogWarn("PadForm::reqAdbDetail failed code={}", code);
        else
          LogDebug("PadForm::reqAdbDetail failed code={}", code);
        showAdbFailure(message);
      }));
}

void PadForm::reqUpdateAdb(bool enable) {
  Json::Value body(Json::objectValue);
  body["podId"] = getPadCode();
  body["enable"] = enable;
  HttpManager::GetInstance()->http_post_token(
      AppConfig::getInstance().getApiBaseUrl() + L"/vexacloud/api/volcano/updatePodAdb", compactJson(body),
      weakFlag.ToWeakCallback([this](const Json::Value&) {
        if (adbRequested.load()) startAdbPolling();
        else reqAdbDetail();
      }),
      weakFlag.ToWeakCallback([this](int code, const std::wstring& message) {
        LogWarn("PadForm::reqUpdateAdb failed code={}", code);
        showAdbFailure(message);
      }));
}

void PadForm::startAdbPolling() {
  adbPollFlag.Cancel();
  adbSkipPolls = 0;
  const nbase::WeakCallback<nbase::StdClosure> task = adbPollFlag.ToWeakCallback(nbase::StdClosure([this] {
    // A repetition inside the back-off of failed polls passes its turn.
    if (int skip = adbSkipPolls.load(); skip > 0 && adbSkipPolls.compare_exchange_strong(skip, skip - 1)) return;
    reqAdbDetail();
  }));
  AdbPoller poller;
  {
    std::lock_guard<std::mutex> lock(g_pollerMutex);
    poller = g_poller;
  }
  if (poller) poller(task, kAdbPollMs, kAdbPollTimes);
  else nbase::ThreadManager::PostRepeatedTask(kThreadMisc, task, kAdbPollMs, kAdbPollTimes);
}

void PadForm::onAdbDetail(const Json::Value& reply, uint64_t request) {
  const Json::Value& data = reply["data"];
  int status = 0;
  std::string address;
  {
    std::lock_guard<std::mutex> lock(adbMutex);
    if (request < adbShownRequest) {
      LogInfo("PadForm::reqAdbDetail reply {} is older than the state shown, dropped", request);
      return;
    }
    adbShownRequest = request;
    adbStatus = status = static_cast<int>(numberOf(data["adbStatus"]));
    adbAddress = address = data["adb"].isString() ? data["adb"].asString() : std::string();
    adbExpireTime = numberOf(data["adbExpireTime"]);
  }
  adbBackoff.succeeded(getPadCode());
  adbSkipPolls = 0;
  LogInfo("PadForm::reqAdbDetail adbStatus={}", status);
  if (adbRequested.load()) {
    // Until the pod reports its address the next repetition asks again.
    if (status != 1 || address.empty()) return;
    adbPollFlag.Cancel();
  }
  nbase::ThreadManager::PostTask(kThreadUI, weakFlag.ToWeakCallback([this] { showAdbStatus(); }));
}

void PadForm::showAdbFailure(const std::wstring& message) {
  nbase::ThreadManager::PostTask(kThreadUI, weakFlag.ToWeakCallback([this, message] {
    // Polls that keep failing show one box, not one each.
    if (!openBoxes.tryOpen(kAdbFailureBox, GetHWND())) return;
    nim_comp::ShowMsgBox(GetHWND(), weakFlag.ToWeakCallback([this](nim_comp::MsgBoxRet, bool) {
                           openBoxes.closed(kAdbFailureBox);
                         }),
                         message, false, L"系统提示", false, L"STRING_OK", true);
  }));
}

void PadForm::showAdbStatus() {
  const AdbState adb = getAdbState();
  // A fill answered before the user ticked the box (shown after it) leaves
  // the tick: the switch-on is under way and its polling shows the outcome.
  if (auto* box = dynamic_cast<ui::CheckBox*>(FindControl(L"chk_open_adb")))
    if (adb.status == 1 || !adbRequested.load()) box->Selected(adb.status == 1, false);
  const bool on = adb.status != 0;
  if (ui::Control* label = FindControl(L"label_adb_address"))
    label->SetText(on ? utf8ToWide(adb.address) : std::wstring(L"未开启"));
  if (ui::Control* label = FindControl(L"label_adb_expire"))
    label->SetText(on ? formatDateTime(adb.expireTime) : std::wstring(L"未开启"));
}
