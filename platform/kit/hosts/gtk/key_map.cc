/*
 * Pure translations from GDK key values to the numbers that WM_KEYDOWN, WM_KEYUP and WM_CHAR
 * carry. One key event draws on separate lookups: its virtual key, its extended flag, the lParam
 * packed from that flag and the key's state, and the character it types. The functions share no
 * state and don't call each other, so the caller combines their results. In both the virtual-key
 * and the character lookup, 0 means that there is nothing to report.
 */
#include "platform/kit/hosts/gtk/key_map.h"

#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>

namespace ui {
namespace gtk_keys {

// Contiguous ranges are mapped by offset, the rest one by one. Shifted symbols such as the
// exclamation mark have no case and give 0, so the caller has to pass the key's unshifted value.
int KeyvalToVirtualKey(unsigned keyval) {
  // Both letter cases land on the capital's code: c is 2 past a, so it gives 'A' + 2 = 'C'.
  if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return 'A' + static_cast<int>(keyval - GDK_KEY_a);
  if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return 'A' + static_cast<int>(keyval - GDK_KEY_A);
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return '0' + static_cast<int>(keyval - GDK_KEY_0);
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) return VK_F1 + static_cast<int>(keyval - GDK_KEY_F1);
  if (keyval >= GDK_KEY_KP_0 && keyval <= GDK_KEY_KP_9) return VK_NUMPAD0 + static_cast<int>(keyval - GDK_KEY_KP_0);
  switch (keyval) {
    case GDK_KEY_BackSpace: return VK_BACK;
    case GDK_KEY_Tab:
    // X11 keymaps usually report Shift+Tab as this key value; without the case, tabbing backwards
    // would have no virtual key.
    case GDK_KEY_ISO_Left_Tab: return VK_TAB;
    case GDK_KEY_Clear: return VK_CLEAR;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: return VK_RETURN;
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R: return VK_SHIFT;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R: return VK_CONTROL;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
    case GDK_KEY_Meta_L:
    case GDK_KEY_Meta_R:
    case GDK_KEY_ISO_Level3_Shift: return VK_MENU;
    case GDK_KEY_Pause: return VK_PAUSE;
    case GDK_KEY_Caps_Lock: return VK_CAPITAL;
    case GDK_KEY_Escape: return VK_ESCAPE;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space: return VK_SPACE;
    case GDK_KEY_Page_Up:
    case GDK_KEY_KP_Page_Up: return VK_PRIOR;
    case GDK_KEY_Page_Down:
    case GDK_KEY_KP_Page_Down: return VK_NEXT;
    case GDK_KEY_End:
    case GDK_KEY_KP_End: return VK_END;
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home: return VK_HOME;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left: return VK_LEFT;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up: return VK_UP;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right: return VK_RIGHT;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: return VK_DOWN;
    case GDK_KEY_Print: return VK_SNAPSHOT;
    case GDK_KEY_Insert:
    case GDK_KEY_KP_Insert: return VK_INSERT;
    case GDK_KEY_Delete:
    case GDK_KEY_KP_Delete: return VK_DELETE;
    case GDK_KEY_Help: return VK_HELP;
    case GDK_KEY_Super_L: return VK_LWIN;
    case GDK_KEY_Super_R: return VK_RWIN;
    case GDK_KEY_Menu: return VK_APPS;
    case GDK_KEY_KP_Multiply: return VK_MULTIPLY;
    case GDK_KEY_KP_Add: return VK_ADD;
    case GDK_KEY_KP_Separator: return VK_SEPARATOR;
    case GDK_KEY_KP_Subtract: return VK_SUBTRACT;
    case GDK_KEY_KP_Decimal: return VK_DECIMAL;
    case GDK_KEY_KP_Divide: return VK_DIVIDE;
    case GDK_KEY_Num_Lock: return VK_NUMLOCK;
    case GDK_KEY_Scroll_Lock: return VK_SCROLL;
    // The punctuation keys of a US layout (the OEM codes).
    case GDK_KEY_semicolon: return 0xBA;
    case GDK_KEY_equal: return 0xBB;
    case GDK_KEY_comma: return 0xBC;
    case GDK_KEY_minus: return 0xBD;
    case GDK_KEY_period: return 0xBE;
    case GDK_KEY_slash: return 0xBF;
    case GDK_KEY_grave: return 0xC0;
    case GDK_KEY_bracketleft: return 0xDB;
    case GDK_KEY_backslash: return 0xDC;
    case GDK_KEY_bracketright: return 0xDD;
    case GDK_KEY_apostrophe: return 0xDE;
    default: return 0;
  }
}

// The keypad's own arrows and editing keys are left out on purpose: they share virtual keys with
// the separate block, and this flag alone tells them apart.
bool IsExtendedKey(unsigned keyval) {
  switch (keyval) {
    case GDK_KEY_Page_Up:
    case GDK_KEY_Page_Down:
    case GDK_KEY_End:
    case GDK_KEY_Home:
    case GDK_KEY_Left:
    case GDK_KEY_Up:
    case GDK_KEY_Right:
    case GDK_KEY_Down:
    case GDK_KEY_Insert:
    case GDK_KEY_Delete:
    case GDK_KEY_Control_R:
    case GDK_KEY_Alt_R:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_KP_Divide:
    case GDK_KEY_Super_L:
    case GDK_KEY_Super_R:
    case GDK_KEY_Menu:
      return true;
    default:
      return false;
  }
}

LPARAM MakeKeyLParam(unsigned scan, bool extended, bool alt, bool previousDown, bool keyUp) {
  uint32_t v = 1u;
  // Only the low 8 bits of the scan code fit; unmasked, a larger one would spill into the flag
  // bits. Releasing scan code 30 with previousDown set gives 0xC01E0001.
  v |= (scan & 0xFFu) << 16;
  if (extended) v |= 1u << 24;
  if (alt) v |= 1u << 29;
  if (previousDown) v |= 1u << 30;
  if (keyUp) v |= 1u << 31;
  return static_cast<LPARAM>(v);
}

uint32_t KeyToChar(unsigned keyval, bool ctrl) {
  switch (keyval) {
    // These come before the Ctrl test, so Ctrl+Backspace still gives 8 rather than 0.
    case GDK_KEY_BackSpace: return 8;
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab: return 9;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: return 13;
    case GDK_KEY_Escape: return 27;
    default: break;
  }
  if (ctrl) {
    // Ctrl+C gives 3 in either letter case.
    if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z) return keyval - GDK_KEY_a + 1;
    if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z) return keyval - GDK_KEY_A + 1;
    return 0;
  }
  uint32_t ch = gdk_keyval_to_unicode(keyval);
  // Control characters and DEL are dropped here. The result is a whole code point, possibly above
  // 0xFFFF, so UTF-16 splitting is left to the caller.
  return ch >= 0x20 && ch != 0x7F ? ch : 0;
}

}  // namespace gtk_keys
}  // namespace ui
