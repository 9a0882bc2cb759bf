// PadForm's input: the window procedure's keys, characters, frame sizing,
// zoom, drops and switch placement; touches from the picture view; the key
// map with its joystick; text and clipboard; forwarding to the phones of
// synchronised control. Everything here runs on the UI thread but the
// notices, which post.
#include <algorithm>
#include <cstdio>

#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/core/thread_ids.h"
#include "app/files/upload_manager.h"
#include "app/phone_window/pad_form.h"
#include "app/phone_window/pad_layout.h"
#include "app/phone_window/render_geometry.h"
#include "app/phone_window/window_handlers.h"
#include "app/session/pad_control.h"
#include "app/session/video_box_new.h"
#include "app/ui/key_markers.h"
#include "platform/kit/nbase/framework_thread.h"
#include "platform/kit/ui/widgets.h"
#include "platform/kit/ui/win_api.h"
#include "platform/win/drop_files.h"
#include "platform/win/messages.h"

namespace {

constexpr char kDefaultJoystick[] = "W|S|A|D";

int dpiScale() { return ui::DpiManager::GetInstance()->GetScale(); }

int scaled(int value) { return ui::DpiManager::GetInstance()->GetScaledInt(value); }

bool ctrlHeld() { return ui::GetKeyState(VK_CONTROL) < 0; }

}  // namespace

// ------------------------------------------------------------------ window procedure

LRESULT PadForm::HandleMessage(UINT uMsg, WPARAM wParam, LPARAM lParam) {
  // A key's letter being typed in the key-map editor takes the keys; none
  // of them is the phone's.
  if (pad_input::isKeyMessage(uMsg) && keyLetterHasKeyboard())
    return PadFormBase::HandleMessage(uMsg, wParam, lParam);
  switch (uMsg) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
      const int vk = static_cast<int>(wParam);
      const Mapped mapped = mapKey(vk, true);
      // A mapped key plays its touch only: the character the desktop makes
      // of the same press is not typed.
      mappedKeyPending = mapped != Mapped::kNone;
      mappedKeyData = HIWORD(static_cast<uintptr_t>(lParam));
      if (mapped == Mapped::kJoystick) return 0;
      if (vk == 'V' && ctrlHeld()) {
        std::string text;
        if (ui::IWindowHost* host = ui::GetWindowHost()) text = wideToUtf8(host->GetClipboardText());
        while (!text.empty() && text.back() == '\0') text.pop_back();
        LogInfo("PadForm paste length={}", text.size());
        if (!text.empty()) pasteText(text);
        break;
      }
      if (pad_input::isForwardedKey(vk)) {
        LogInfo("keydown {}", vk);
        sendKeyDown(vk);
      }
      return 0;
    }
    case WM_KEYUP:
    case WM_SYSKEYUP: {
      const int vk = static_cast<int>(wParam);
      mappedKeyPending = false;
      if (mapKey(vk, false) == Mapped::kJoystick) return 0;
      if (pad_input::isForwardedKey(vk)) {
        LogInfo("keyup {}", vk);
        sendKeyUp(vk);
      }
      return 0;
    }
    case WM_SIZING:
      onSizing(wParam, reinterpret_cast<RECT*>(lParam));
      return 0;
    case WM_MOUSEWHEEL: {
      const bool ctrl = (GET_KEYSTATE_WPARAM(wParam) & MK_CONTROL) != 0 || ctrlHeld();
      if (ctrl && !IsMaximized()) {
        onZoom(GET_WHEEL_DELTA_WPARAM(wParam));
        return 0;
      }
      break;
    }
    case WM_MOVE:
      placeToolbarForm();
      break;
    case WM_SHOWWINDOW:
      if (wParam == 1) finishSwitchShow();
      break;
    case WM_NCLBUTTONDBLCLK:
      if (IsMaximized())
        restore();
      else
        maximize();
      return 0;
    case WM_SYSCOMMAND:
      switch (wParam & 0xFFF0) {
        case SC_MOVE:
          if (IsMaximized()) LogInfo("exit maximize");
          break;
        case SC_MAXIMIZE:
          LogInfo("maximize");
          systemMaximized = true;
          break;
        case SC_MINIMIZE:
          LogInfo("minimize");
          systemMaximized = false;
          break;
        default:
          break;
      }
      break;
    case WM_ENTERSIZEMOVE:
      LogInfo("wm_entersizemove");
      if (systemMaximized) {
        systemMaximized = false;
        restore();
      }
      break;
    case WM_DROPFILES:
      onDropFiles(wParam);
      break;
    default:
      break;
  }
  return PadFormBase::HandleMessage(uMsg, wParam, lParam);
}

LRESULT PadForm::OnChar(UINT /*uMsg*/, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  // Backspace included: it edits the key's letter.
  if (keyLetterHasKeyboard()) {
    bHandled = FALSE;
    return 0;
  }
  // Keys whose characters went as key events already.
  if (pad_input::isDroppedCharKey(HIWORD(static_cast<uintptr_t>(lParam)))) {
    bHandled = TRUE;
    return 0;
  }
  if (mappedKeyPending && HIWORD(static_cast<uintptr_t>(lParam)) == mappedKeyData) {
    bHandled = TRUE;
    return 0;
  }
  bHandled = FALSE;
  if (keyMapEditMode) return 0;
  const std::string text = charJoiner.push(static_cast<uint32_t>(wParam));
  if (text.empty()) return 0;
  // Typed text stays out of the log.
  LogInfo("onchar {}", text.size());
  if (m_padControl) m_padControl->sendInputString(text, false);
  syncText(text);
  return 0;
}

void PadForm::onSizing(WPARAM edge, RECT* rect) {
  if (!rect) return;
  const pad_input::Sizing s = pad_input::sizeToAspect(edge, *rect, screenMode.load(), scaled(toolWidth()),
                                                      scaled(pad_layout::kChromeHeight), GetShadowCorner(), dpiScale());
  *rect = s.rect;
  viewWidth = s.viewWidth;
  viewHeight = s.viewHeight;
  LogInfo("sizing width {} height {}", viewWidth, viewHeight);
}

void PadForm::onZoom(int wheelDelta) {
  const int tool = toolWidth();
  ui::UiSize picture = pad_input::zoomedPicture(GetWindowRect(false), wheelDelta, scaled(tool),
                                                scaled(pad_layout::kChromeHeight), dpiScale());
  LogInfo("delta {} w {} h {}", wheelDelta, picture.cx, picture.cy);
  Resize(tool + picture.cx, pad_layout::kChromeHeight + picture.cy, false, true);
  if (screenMode.load() != 1) std::swap(picture.cx, picture.cy);
  viewWidth = picture.cx;
  viewHeight = picture.cy;
}

void PadForm::onDropFiles(WPARAM drop) {
  auto handle = reinterpret_cast<HDROP>(drop);
  for (const std::wstring& path : pad_input::droppedPaths(handle)) uploadFile(1, path);
  DragFinish(handle);
}

void PadForm::uploadFile(int result, const std::wstring& path) {
  if (result != 1) return;
  int32_t equipmentId = 0;
  {
    auto lock = UserManager::getInstance().lock();
    equipmentId = m_padInfo->equipmentId;
  }
  std::printf("文件路径 %s\n", wideToUtf8(path).c_str());
  std::fflush(stdout);
  UploadManager::GetInstance()->addUploadTask(path, equipmentId);
}

void PadForm::finishSwitchShow() {
  bool topmost = false;
  int level = 1;
  {
    auto lock = UserManager::getInstance().lock();
    if (!m_padInfo->openedBySwitch) return;
    m_padInfo->openedBySwitch = false;
    topmost = m_padInfo->topmost;
    level = m_padInfo->qualityLevel;
  }
  SetPos(ui::UiRect(windowX, windowY, windowX, windowY), false, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  if (chkPadTop) chkPadTop->Selected(topmost, false);
  SetTopmost(topmost);
  if (auto control = std::dynamic_pointer_cast<PadControl>(m_padControl)) control->setVideoLevel(level);
  updateQualityLabel(level);
}

// ------------------------------------------------------------------ keys

bool PadForm::keyLetterHasKeyboard() const { return keyMapEditMode && ui::focusedKeyEdit(this) != nullptr; }

bool PadForm::keyMappingOn() const {
  return !keyMapEditMode && StorageManager::getInstance().getBoolForKey("open_keymap", false);
}

PadForm::Mapped PadForm::mapKey(int vk, bool down) {
  if (!keyMappingOn()) return Mapped::kNone;
  const std::string text = pad_input::keyText(vk);
  if (text.empty()) return Mapped::kNone;
  if (!joysticks.empty()) {
    const std::string& stick = joysticks.begin()->first;
    const std::vector<std::string> parts = pad_input::joystickKeys(stick);
    static constexpr pad_input::Direction kOrder[4] = {pad_input::kUp, pad_input::kDown, pad_input::kLeft,
                                                       pad_input::kRight};
    bool matched = false;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] != text) continue;
      matched = true;
      const size_t d = kOrder[i];
      if (down) {
        // An auto-repeated key whose direction is held already does nothing.
        if (directionHeld[d]) continue;
        directionHeld[d] = true;
        directionOffsets[d] = pad_input::directionOffset(kOrder[i]);
        joystickPress(stick);
      } else {
        if (!directionHeld[d]) continue;
        directionHeld[d] = false;
        directionOffsets[d] = ui::UiPoint{0, 0};
        joystickRelease(stick);
      }
      return Mapped::kJoystick;
    }
    // A joystick key repeated while its direction is held moves nothing;
    // as a mapped key, its character is not typed either.
    if (matched && keyButtons.count(text) == 0) return Mapped::kTouched;
  }
  auto button = keyButtons.find(text);
  if (button == keyButtons.end()) return Mapped::kNone;
  const ui::UiPoint p =
      pad_input::keyMapPoint(button->second.px, button->second.py, viewWidth, viewHeight, screenMode.load());
  sendKeyMapTouch(text, down ? 0 : 1, p.x, p.y, viewWidth, viewHeight);
  return Mapped::kTouched;
}

void PadForm::sendKeyDown(int vk) {
  if (m_padControl) m_padControl->sendKeyEvent(1, vk);
  syncKeyEvent(1, vk);
}

void PadForm::sendKeyUp(int vk) {
  if (m_padControl) m_padControl->sendKeyEvent(0, vk);
  syncKeyEvent(0, vk);
}

// ------------------------------------------------------------------ key map

void PadForm::placeEditorOnPicture() {
  // While keys are placed the picture shows in the box under the overlay:
  // whole and where play shows it, whatever shape the desktop gave the
  // window, and the overlay lies on the picture, so a key's fractions are
  // the picture's and it presses where it is drawn.
  const auto area = render::pictureRectFollowing([this] { return screenMode.load(); });
  if (videoBox) videoBox->setPictureArea(area);
  if (ui::MyBox* overlay = keyOverlay()) overlay->setPictureArea(area);
}

void PadForm::loadKeyMap() {
  std::vector<KeyMapEntry> entries =
      ui::parseKeyConfig(StorageManager::getInstance().getStringForKey("key_config", "[]"));
  keyButtons.clear();
  joysticks.clear();
  for (KeyMapEntry& entry : entries) {
    if (entry.type == 2) {
      keyButtons[entry.key] = entry;
    } else {
      if (entry.key.empty()) entry.key = kDefaultJoystick;
      joysticks[entry.key] = entry;
    }
  }
  LogInfo("PadForm::loadKeyMap buttons={} joysticks={}", keyButtons.size(), joysticks.size());
  auto lock = UserManager::getInstance().lock();
  UserManager::getInstance().getPadWindowList() = std::move(entries);
}

void PadForm::sendKeyMapTouch(const std::string& key, int type, int x, int y, int width, int height) {
  const pad_input::MultiTouch touch = activePointers.apply(key, type, x, y, width, height);
  if (auto control = std::dynamic_pointer_cast<PadControl>(m_padControl))
    control->sendTouchEventMulti(touch.action, touch.count, touch.xs, touch.ys);
}

ui::UiPoint PadForm::joystickCentre(const std::string& key) const {
  // A joystick missing from the map sits at the picture's corner.
  auto it = joysticks.find(key);
  const float px = it == joysticks.end() ? 0.0f : it->second.px;
  const float py = it == joysticks.end() ? 0.0f : it->second.py;
  return pad_input::keyMapPoint(px, py, viewWidth, viewHeight, screenMode.load());
}

void PadForm::joystickPress(const std::string& key) {
  if (!joystickDown) {
    joystickDown = true;
    const ui::UiPoint centre = joystickCentre(key);
    sendKeyMapTouch(key, 0, centre.x, centre.y, viewWidth, viewHeight);
  }
  joystickMove(key);
}

void PadForm::joystickMove(const std::string& key) {
  const ui::UiPoint centre = joystickCentre(key);
  int dx = 0, dy = 0;
  for (const ui::UiPoint& offset : directionOffsets) {
    dx += offset.x;
    dy += offset.y;
  }
  // The offsets are the portrait picture's; a turned picture turns them.
  if (screenMode.load() != 1) {
    const int turned = -dy;
    dy = dx;
    dx = turned;
  }
  sendKeyMapTouch(key, 2, centre.x + dx, centre.y + dy, viewWidth, viewHeight);
}

void PadForm::joystickRelease(const std::string& key) {
  joystickMove(key);
  const bool anyHeld = std::any_of(directionHeld.begin(), directionHeld.end(), [](bool held) { return held; });
  if (joystickDown && !anyHeld) {
    joystickDown = false;
    const ui::UiPoint centre = joystickCentre(key);
    sendKeyMapTouch(key, 1, centre.x, centre.y, viewWidth, viewHeight);
  }
}

// ------------------------------------------------------------------ touch

void PadForm::onTouchEvent(int action, int x, int y, int width, int height, int wheelDelta) {
  LogInfo("onTouchEvent width={} height={}", width, height);
  LogInfo("PadForm::onTouchEvent action {}", action);
  if (width <= 0 || height <= 0) return;
  x = std::clamp(x, 0, width - 1);
  y = std::clamp(y, 0, height - 1);
  if (action >= 0 && action <= 2) {
    static constexpr int kAndroidAction[3] = {0, 2, 1};  // down, move, up
    const int android = kAndroidAction[action];
    // The phone's frame is portrait: a landscape picture is it turned.
    const render::ScreenPoint p = render::toPhoneScreen(x, y, width, height, screenMode.load() == 0 ? 0 : 1);
    x = static_cast<int>(p.x);
    y = static_cast<int>(p.y);
    width = static_cast<int>(p.width);
    height = static_cast<int>(p.height);
    if (m_padControl) m_padControl->sendTouchEvent(android, x, y, width, height);
    syncTouchEvent(android, x, y, width, height);
  } else if (action == 3) {
    std::string supplier;
    {
      auto lock = UserManager::getInstance().lock();
      supplier = m_padInfo->supplierType;
    }
    // A supplier-"5" phone has no wheel; the wheel is never forwarded.
    if (supplier != "5")
      if (auto control = std::dynamic_pointer_cast<PadControl>(m_padControl)) control->sendMouseWheel(wheelDelta > 0);
  }
}

// ------------------------------------------------------------------ text

void PadForm::pasteText(const std::string& text) {
  if (m_padControl) m_padControl->sendInputString(text, false);
  syncText(text);
}

void PadForm::sendText(const std::string& text) {
  if (m_padControl) m_padControl->sendInputString(text, true);
}

void PadForm::syncText(const std::string& text) {
  forEachFollower("text", [&text](PadBase& c) { c.sendInputString(text, true); });
}

void PadForm::syncKeyCode(int code) {
  forEachFollower(nullptr, [code](PadBase& c) { c.sendKeyCode(code); });
}

void PadForm::syncKeyEvent(int down, int vk) {
  forEachFollower(nullptr, [down, vk](PadBase& c) { c.sendKeyEvent(down, vk); });
}

void PadForm::syncTouchEvent(int action, int x, int y, int width, int height) {
  forEachFollower(nullptr,
                  [=](PadBase& c) { c.sendTouchEvent(action, x, y, width, height); });
}

void PadForm::forEachFollower(const char* what, const std::function<void(PadBase&)>& fn) {
  if (what) {
    auto lock = UserManager::getInstance().lock();
    const ViewState& view = UserManager::getInstance().getViewState();
    LogInfo("myInfo->status={}  myInfo->padCode={}  m_padInfo->padCode={}  m_pauseSync={}", view.syncState,
            view.syncLeaderPadCode, m_padInfo->padCode, m_pauseSync);
  }
  // Every ticked phone of any supplier follows, this window's own excepted.
  for (const auto& follower : window_handlers::syncFollowers(*m_padInfo, m_pauseSync, "", false))
    fn(*follower.controller);
}

// ------------------------------------------------------------------ notices

void PadForm::onStreamConnected() {
  LogInfo("PadForm::onStreamConnected");
  // The next idle, multi-login or kicked error shows its box again.
  errorBoxSuppressed.store(false);
  nbase::ThreadManager::PostTask(kThreadUI, weakFlag.ToWeakCallback([this] { sessionStarted(); }));
}

void PadForm::onErrorCb(int code) {
  LogInfo("PadForm::onErrorCb code={}", code);
  nbase::ThreadManager::PostTask(kThreadUI, weakFlag.ToWeakCallback([this, code] {
    showNoDelay();
    showStreamError(code);
  }));
}

void PadForm::onDelay(int delay) {
  nbase::ThreadManager::PostTask(kThreadUI, weakFlag.ToWeakCallback([this, delay] { showDelay(delay); }));
}

void PadForm::onRemoteClipboard(const std::string& text) {
  // The phone's clipboard is the user's data: its length only.
  LogInfo("PadForm::onRemoteClipboard length={}", text.size());
  // The desktop's clipboard belongs to the UI thread; it takes the text
  // whether or not the window is still open.
  const std::wstring wide = utf8ToWide(text);
  nbase::ThreadManager::PostTask(kThreadUI, [wide] {
    if (ui::IWindowHost* host = ui::GetWindowHost()) host->SetClipboardText(wide);
  });
}

void PadForm::showDelay(int delay) { delayIndicator.show(delay); }

void PadForm::showNoDelay() { delayIndicator.showNone(); }
