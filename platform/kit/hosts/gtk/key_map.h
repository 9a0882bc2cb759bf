// GDK keys to the platform's virtual-key codes and key-message data, so
// that window code keeps handling WM_KEYDOWN / WM_CHAR as it always has.
#pragma once

#include <cstdint>

#include "platform/win/messages.h"

namespace ui {
namespace gtk_keys {

// The virtual-key code of a GDK key value (the unshifted one: Shift+1 is
// still '1'); 0 for keys without one.
int KeyvalToVirtualKey(unsigned keyval);

// True for keys that carry the "extended" flag on the platform (arrows,
// the editing block, right Ctrl/Alt, keypad Enter and divide).
bool IsExtendedKey(unsigned keyval);

// The lParam of a key message: repeat count 1, the scan code, the
// extended flag, the Alt context flag, the previous key state (held down
// before: a repeat, or any key-up) and the transition flag (key-up).
LPARAM MakeKeyLParam(unsigned scan, bool extended, bool alt, bool previousDown, bool keyUp);

// The character a key gives as WM_CHAR, or 0: the typed character, or the
// control character for Backspace (8), Tab (9), Return (13), Escape (27)
// and Ctrl with a letter (1..26).
uint32_t KeyToChar(unsigned keyval, bool ctrl);

}  // namespace gtk_keys
}  // namespace ui
