// A global hot key, standing in for the platform's hot-key registration
// and its WM_HOTKEY message. Backed by keybinder (a key grab on the X root
// window), so it runs on the UI thread once the display is open.
#pragma once

#include <functional>
#include <string>

#include "platform/win/messages.h"

namespace win {

constexpr UINT MOD_ALT = 0x0001;
constexpr UINT MOD_CONTROL = 0x0002;
constexpr UINT MOD_SHIFT = 0x0004;
constexpr UINT MOD_WIN = 0x0008;

// Registers modifiers + virtual key (letters 'A'..'Z', digits, F1..F12)
// under an id; the callback gets the id on the UI thread each time the key
// is pressed anywhere on the desktop. False without a display, for a key
// without a name here, for an id already in use, or when another program
// holds the key.
bool RegisterHotKey(int id, UINT modifiers, UINT vk, std::function<void(int id)> callback);
// Releases the key of an id; false when the id is not registered.
bool UnregisterHotKey(int id);

// The keybinder accelerator text of a key ("<Alt>X"); empty for a key
// without a name here.
std::string HotKeyAccelerator(UINT modifiers, UINT vk);

}  // namespace win
