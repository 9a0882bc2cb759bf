// The arithmetic and the small state machines behind a phone window's
// keyboard, mouse and frame input, kept apart from the window so that both
// phone windows can use them and tests can work the cases out by hand:
// which keys go to the phone as key events and which as text, where a
// key-mapped button touches the picture, how the pointers of held mapped
// keys become one multi-touch, how the frame keeps the picture's aspect
// while the user drags it, how Ctrl + wheel zooms, and the paths of a drop.
//
// Units: picture sizes are logical pixels (100 %) in portrait orientation,
// as the windows keep them; frame rectangles are screen pixels.
// Screen modes: 1 portrait, 0 landscape.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/kit/ui/base_types.h"
#include "platform/kit/ui/win_types.h"
#include "platform/win/drop_files.h"

namespace pad_input {

// ------------------------------------------------------------------ keys

// Whether a key goes to the phone as a key event. Keys that type
// characters (space to the letters but V, the digit and operator keys of
// the keypad, the punctuation keys) are left to the character path, and a
// key the input method keeps (VK_PROCESSKEY) goes nowhere.
bool isForwardedKey(int vk);

// Whether a character message is left unsent, from the high word of its
// lParam (scan code and flags): Esc (1), Backspace (14), Tab (15), the V
// key (47, which reaches the phone as a key event) and a repeated
// Backspace (16398). Their keys have gone as key events already.
bool isDroppedCharKey(uint16_t keyData);

// The keyboard's messages: key down and up (system ones too) and
// characters.
bool isKeyMessage(UINT msg);

// The key-map text of a virtual key: the character of a letter or digit
// key, the arrows as "←", "→", "↑", "↓", the keypad digits as "0".."9";
// the one-character text of the code otherwise.
std::string keyText(int vk);

// Where a key-mapped point (fractions px, py of the picture as drawn, which
// is the portrait w x h view, or in landscape the turned h x w one)
// touches the phone's portrait w x h screen: portrait (px x w, py x h);
// landscape x0 = px x h, y0 = py x w, then (w - y0, x0)
// (render::toPhoneScreen). Products truncated.
ui::UiPoint keyMapPoint(float px, float py, int viewWidth, int viewHeight, int screenMode);

// The joystick's four directions in the order of its key text
// ("W|S|A|D": up, down, left, right) and their index in the per-window
// table of held directions and offsets (left, down, right, up).
enum Direction { kLeft = 0, kDown = 1, kRight = 2, kUp = 3 };
// The parts of a joystick key text in the order up, down, left, right
// (missing parts are empty).
std::vector<std::string> joystickKeys(const std::string& keyText);
// The offset a held direction adds to the joystick's centre.
ui::UiPoint directionOffset(Direction d);

// ------------------------------------------------------------------ text

// Joins the units of character messages into UTF-8 text. A unit is a whole
// code point here; should a UTF-16 high surrogate come, it waits for the
// low one that follows. A surrogate without its partner, and anything
// beyond U+10FFFF, gives nothing.
class CharJoiner {
 public:
  std::string push(uint32_t unit);

 private:
  uint32_t high_ = 0;
};

// ------------------------------------------------------------------ key-mapped touches

// One multi-touch for the controller: up to five pointers as fractions of
// the picture.
struct MultiTouch {
  static constexpr int kMaxPointers = 5;
  int action = 0;  // 0 down, 1 up, 2 move
  int count = 0;
  float xs[kMaxPointers] = {0, 0, 0, 0, 0};
  float ys[kMaxPointers] = {0, 0, 0, 0, 0};
};

// The pointers of the mapped keys that are down, by key text (ordered by
// text). Each key-mapped touch updates them and gives the multi-touch that
// carries all of them: a press or a move sends every pointer, the release
// of one key while others stay down a move of the others, the release of
// the last an up at its last position. At most five pointers are sent, the
// first five in key-text order.
class KeyPointers {
 public:
  // type 0 down, 1 up, 2 move; x, y in a picture of width x height.
  MultiTouch apply(const std::string& key, int type, int x, int y, int width, int height);
  size_t size() const { return active_.size(); }

 private:
  std::map<std::string, std::pair<float, float>> active_;
};

// ------------------------------------------------------------------ frame

// The picture size a dragged frame asks for and the frame rectangle that
// keeps the picture's aspect. `edge` is the WM_SIZING edge; tool and bar are
// scaled pixels; insets the frame's shadow. The side edges keep the width
// and set the height; the left corners keep the height and move the left
// edge; every other edge keeps the height and moves the right edge.
struct Sizing {
  RECT rect{};
  int viewWidth = 0;   // portrait, unscaled
  int viewHeight = 0;  // portrait, unscaled
};
Sizing sizeToAspect(WPARAM edge, const RECT& proposed, int screenMode, int tool, int bar, const ui::UiRect& insets,
                    int dpiPercent);

// Ctrl + wheel: the picture 10 % larger (delta above or at 0) or smaller,
// from the frame without its shadow (screen pixels) less the scaled tool
// strip and bar; unscaled, as the picture now lies (not turned).
ui::UiSize zoomedPicture(const ui::UiRect& frame, int wheelDelta, int tool, int bar, int dpiPercent);

// Every path of a drop in order, each read whole (its length asked first).
std::vector<std::wstring> droppedPaths(HDROP drop);

}  // namespace pad_input
