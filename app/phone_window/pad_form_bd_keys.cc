// The supplier-"1" window's keyboard and text: which keys go to the phone as
// key events (through the streaming SDK's key codes) and which as text,
// Ctrl+V carrying the desktop clipboard over, mapped keys becoming touches,
// the three navigation buttons, and the repetition of all of it on the
// synchronised phones while this window leads. UI thread throughout.
//
// Typed characters, pasted and clipboard texts never reach the log: only
// their lengths and the virtual-key codes do.
#include <string>

#include "app/core/debug_log.h"
#include "app/core/storage_manager.h"
#include "app/core/text_util.h"
#include "app/phone_window/pad_form_bd.h"
#include "app/phone_window/pad_input.h"
#include "app/phone_window/window_handlers.h"
#include "app/session/pad_control_bd.h"
#include "app/ui/key_markers.h"
#include "platform/kit/ui/ui.h"
#include "platform/kit/ui/win_api.h"
#include "platform/sw/sw.h"
#include "platform/win/messages.h"

namespace {

constexpr int kVkV = 0x56;
// The previous-key-state bit of a key message's high word: set on an
// auto-repeated press.
constexpr uint16_t kRepeatBit = 0x4000;

bool ctrlHeld() { return ui::GetKeyState(VK_CONTROL) < 0; }

bool keyMapOn(bool editorOpen) {
  return !editorOpen && StorageManager::getInstance().getBoolForKey("open_keymap", false);
}

// The joystick's direction slots (left, down, right, up) in the order of
// its key text's parts (up, down, left, right).
constexpr pad_input::Direction kPartSlot[4] = {pad_input::kUp, pad_input::kDown, pad_input::kLeft,
                                               pad_input::kRight};

}  // namespace

bool PadFormBD::isDroppedKey(int vk) {
  return (vk >= 0x20 && vk <= 0x24) || (vk >= 0x29 && vk <= 0x55) || (vk >= 0x57 && vk <= 0x7E) ||
         (vk >= 0xBA && vk <= 0xC0) || (vk >= 0xDB && vk <= 0xDE) || vk == 0xE5;
}

// ------------------------------------------------------------ key map

bool PadFormBD::keyLetterHasKeyboard() const { return toolBoxExpanded && ui::focusedKeyEdit(this) != nullptr; }

int PadFormBD::joystickSlot(const std::string& key) const {
  if (joysticks.empty()) return -1;
  const std::vector<std::string> parts = pad_input::joystickKeys(joysticks.begin()->first);
  for (size_t i = 0; i < parts.size() && i < 4; ++i)
    if (parts[i] == key) return kPartSlot[i];
  return -1;
}

void PadFormBD::touchKeyButton(const std::string& key, int action) {
  auto button = keyButtons.find(key);
  if (button == keyButtons.end() || videoWidth <= 0 || videoHeight <= 0) return;
  const auto [x, y] = entryPoint(button->second);
  sendMultiTouch(key, action, static_cast<float>(x) / static_cast<float>(videoWidth),
                 static_cast<float>(y) / static_cast<float>(videoHeight));
}

bool PadFormBD::mapKeyDown(int vk) {
  if (!keyMapOn(toolBoxExpanded)) return false;
  const std::string key = pad_input::keyText(vk);
  LogInfo("key ={}", vk);
  if (key.empty()) return false;
  if (const int slot = joystickSlot(key); slot >= 0) {
    // An auto-repeat of a held direction is swallowed.
    if (!directionHeld[slot]) {
      directionHeld[slot] = true;
      const ui::UiPoint offset = pad_input::directionOffset(static_cast<pad_input::Direction>(slot));
      directionTable()[slot] = Offset{offset.x, offset.y};
      joystickDown(joysticks.begin()->first);
    }
    return true;
  }
  touchKeyButton(key, 0);
  return false;
}

bool PadFormBD::mapKeyUp(int vk) {
  if (!keyMapOn(toolBoxExpanded)) return false;
  const std::string key = pad_input::keyText(vk);
  if (key.empty()) return false;
  if (const int slot = joystickSlot(key); slot >= 0) {
    if (directionHeld[slot]) {
      directionHeld[slot] = false;
      directionTable()[slot] = Offset{};
      joystickUp(joysticks.begin()->first);
    }
    return true;
  }
  touchKeyButton(key, 1);
  return false;
}

// ------------------------------------------------------------ key paths

bool PadFormBD::onKeyDown(int vk) {
  if (mapKeyDown(vk)) return true;
  if (vk == kVkV && ctrlHeld()) {
    std::string text;
    if (ui::IWindowHost* host = ui::GetWindowHost()) text = wideToUtf8(host->GetClipboardText());
    LogInfo("PadFormBD paste length={}", text.size());
    // An empty clipboard still goes: the phone pastes what it has.
    copyToRemote(text);
    pasteKeysDown();
    pasteKeyPending = true;
    return false;
  }
  if (isDroppedKey(vk)) return true;
  LogInfo("=============================={} down=================\n", vk);
  sendKeyDown(vk);
  return false;
}

bool PadFormBD::onKeyUp(int vk) {
  if (mapKeyUp(vk)) return true;
  if (vk == kVkV && pasteKeyPending) {
    pasteKeysUp();
    pasteKeyPending = false;
  }
  if (isDroppedKey(vk)) return true;
  LogInfo("============================={} up=================\n", vk);
  sendKeyUp(vk);
  return false;
}

LRESULT PadFormBD::OnChar(UINT /*uMsg*/, WPARAM wParam, LPARAM lParam, BOOL& bHandled) {
  // Backspace included: it edits the key's letter.
  if (keyLetterHasKeyboard()) {
    bHandled = FALSE;
    return 0;
  }
  // Esc, Backspace, Tab and V went as key events already, auto-repeated
  // ones too (a held V would otherwise type each repetition twice).
  const auto keyData = static_cast<uint16_t>(HIWORD(static_cast<uintptr_t>(lParam)) & ~kRepeatBit);
  if (pad_input::isDroppedCharKey(keyData)) {
    bHandled = TRUE;
    return 0;
  }
  bHandled = FALSE;
  if (toolBoxExpanded) return 0;
  // A character beyond the Basic Multilingual Plane may come as two halves:
  // the phone gets it whole once the second has come.
  const std::string text = charJoiner.push(static_cast<uint32_t>(wParam));
  if (text.empty()) return 0;
  LogInfo("onchar {}", text.size());
  sendImeString(text);
  return 0;
}

// ------------------------------------------------------------ to the phones

void PadFormBD::sendKeyDown(int vk) {
  const int code = Keyboard::GetInstance()->getKeyCode(vk);
  if (controller) controller->sendKeyEvent(kKeyDown, code);
  syncKeyEvent(kKeyDown, code);
}

void PadFormBD::sendKeyUp(int vk) {
  const int code = Keyboard::GetInstance()->getKeyCode(vk);
  if (controller) controller->sendKeyEvent(kKeyUp, code);
  syncKeyEvent(kKeyUp, code);
}

void PadFormBD::pasteKeysDown() {
  for (int code : {kCodeLeftCtrl, kCodeV}) {
    if (controller) controller->sendKeyEvent(kKeyDown, code);
    syncKeyEvent(kKeyDown, code);
  }
}

void PadFormBD::pasteKeysUp() {
  for (int code : {kCodeLeftCtrl, kCodeV}) {
    if (controller) controller->sendKeyEvent(kKeyUp, code);
    syncKeyEvent(kKeyUp, code);
  }
}

void PadFormBD::syncKeyEvent(int action, int code) {
  for (const auto& target : syncTargets(false)) target->sendKeyEvent(action, code);
}

void PadFormBD::sendImeString(const std::string& text) {
  if (controller) controller->sendImeString(text, false);
  for (const auto& follower : window_handlers::syncFollowers(*padInfo, pauseSync, "1", false)) {
    LogInfo("equipmentId={} sendImeString", follower.equipmentId);
    follower.controller->sendImeString(text, false);
  }
}

void PadFormBD::copyToRemote(const std::string& text) {
  if (controller) controller->copyToRemote(text);
  syncCopyToRemote(text);
}

void PadFormBD::syncCopyToRemote(const std::string& text) {
  for (const auto& target : syncTargets(false)) target->copyToRemote(text);
}

// ------------------------------------------------------------ navigation buttons

bool PadFormBD::pressButton(int code) {
  if (controller) controller->sendKeyEvent(kKeyPress, code);
  syncKeyEvent(kKeyPress, code);
  return true;
}

bool PadFormBD::onBackClick() { return pressButton(kCodeBack); }
bool PadFormBD::onHomeClick() { return pressButton(kCodeHome); }
bool PadFormBD::onMenuClick() { return pressButton(kCodeMenu); }
