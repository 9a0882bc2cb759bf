// GDK keys to virtual keys, characters and key-message data. Headless.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include "platform/kit/hosts/gtk/key_map.h"

namespace ui {
namespace {

// A letter gives its upper-case code whichever case the keyval has, a left or right modifier gives
// the code that names no side, and keypad 3 stays apart from the digit row (0x63, not '3'). The
// exclamation mark has no code of its own and gives 0.
TEST(GtkKeyMap, KeyvalsBecomeVirtualKeys) {
  struct Case {
    unsigned keyval;
    int vk;
  } cases[] = {
      {GDK_KEY_a, 'A'},          {GDK_KEY_Z, 'Z'},        {GDK_KEY_7, '7'},          {GDK_KEY_F5, 0x74},
      {GDK_KEY_BackSpace, 0x08}, {GDK_KEY_Tab, 0x09},     {GDK_KEY_Return, 0x0D},    {GDK_KEY_Escape, 0x1B},
      {GDK_KEY_space, 0x20},     {GDK_KEY_Left, 0x25},    {GDK_KEY_Down, 0x28},      {GDK_KEY_Delete, 0x2E},
      {GDK_KEY_Control_L, 0x11}, {GDK_KEY_Shift_R, 0x10}, {GDK_KEY_Alt_L, 0x12},     {GDK_KEY_KP_3, 0x63},
      {GDK_KEY_semicolon, 0xBA}, {GDK_KEY_slash, 0xBF},   {GDK_KEY_apostrophe, 0xDE}, {GDK_KEY_exclam, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(gtk_keys::KeyvalToVirtualKey(c.keyval), c.vk) << std::hex << c.keyval;
}

TEST(GtkKeyMap, CharactersOfKeys) {
  EXPECT_EQ(gtk_keys::KeyToChar(GDK_KEY_a, false), U'a');
  EXPECT_EQ(gtk_keys::KeyToChar(GDK_KEY_A, false), U'A');
  EXPECT_EQ(gtk_keys::KeyToChar(GDK_KEY_BackSpace, false), 8u);
  EXPECT_EQ(gtk_keys::KeyToChar(GDK_KEY_Return, false), 13u);
  EXPECT_EQ(gtk_keys::KeyToChar(GDK_KEY_Escape, false), 27u);
  // Ctrl+V is the control character 22, as the paste shortcut expects.
  EXPECT_EQ(gtk_keys::KeyToChar(GDK_KEY_v, true), 22u);
  // The second argument is Ctrl: a digit has no control character, so the result is 0, as for the
  // arrow and Shift below.
  EXPECT_EQ(gtk_keys::KeyToChar(GDK_KEY_1, true), 0u);
  EXPECT_EQ(gtk_keys::KeyToChar(GDK_KEY_Left, false), 0u);
  EXPECT_EQ(gtk_keys::KeyToChar(GDK_KEY_Shift_L, false), 0u);
}

// The low word is the repeat count, 1 throughout; bits 16 to 23 hold the scan code, bit 24 the
// extended flag, bit 29 Alt, bit 30 "was already down" and bit 31 the release. So 0x214B0001 is
// 0x20000000 (Alt) + 0x01000000 (extended) + 0x4B0000 + 1.
TEST(GtkKeyMap, KeyDataCarriesScanRepeatAndTransition) {
  // Backspace (scan 14): first press, then an auto-repeat (0x400E in the
  // high word), then the release.
  EXPECT_EQ(HIWORD(static_cast<uintptr_t>(gtk_keys::MakeKeyLParam(14, false, false, false, false))), 14);
  EXPECT_EQ(HIWORD(static_cast<uintptr_t>(gtk_keys::MakeKeyLParam(14, false, false, true, false))), 0x400E);
  // A release sets both top bits: 0x80000000 + 0x40000000 + 0x0E0000 + 1.
  EXPECT_EQ(static_cast<uint32_t>(gtk_keys::MakeKeyLParam(14, false, false, true, true)), 0xC00E0001u);
  EXPECT_EQ(static_cast<uint32_t>(gtk_keys::MakeKeyLParam(1, false, false, false, false)), 0x00010001u);
  // Extended and Alt flags.
  EXPECT_EQ(static_cast<uint32_t>(gtk_keys::MakeKeyLParam(0x4B, true, true, false, false)), 0x214B0001u);
  EXPECT_TRUE(gtk_keys::IsExtendedKey(GDK_KEY_Left));
  EXPECT_FALSE(gtk_keys::IsExtendedKey(GDK_KEY_a));
}

}  // namespace
}  // namespace ui
