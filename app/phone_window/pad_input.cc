/*
 * Sorts keyboard messages into key events and text, places mapped keys on the portrait screen, and
 * works out frame and picture sizes. The held mapped keys are merged into one touch on each
 * change. The frame functions take the tool strip and the bar off the frame, fit or zoom what is
 * left, and then divide by the DPI percentage. Only CharJoiner and KeyPointers carry state from
 * one call to the next.
 */
#include "app/phone_window/pad_input.h"

#include <algorithm>

#include "app/core/text_util.h"
#include "app/phone_window/pad_layout.h"
#include "app/phone_window/render_geometry.h"

namespace pad_input {

namespace {

constexpr int kOffset = 70;

// Picture height over width of the screen mode (the frame rule works with
// the inverse of the aspect the layout keeps).
float heightPerWidth(int screenMode) {
  // Height over width of an upright picture equals width over height of a turned one, hence the
  // crossed constants: mode 1 gives 1.7777778, so a width of 320 asks for a height of 568.
  return screenMode == 1 ? pad_layout::kLandscapeAspect : pad_layout::kPortraitAspect;
}

}  // namespace

// The gaps between the ranges matter: 0x25 to 0x28, the arrows, and 0x56, the V key, fall through
// to true.
bool isForwardedKey(int vk) {
  if (vk >= 0x20 && vk <= 0x24) return false;
  if (vk >= 0x29 && vk <= 0x55) return false;
  if (vk >= 0x57 && vk <= 0x7E) return false;
  if (vk >= 0xBB && vk <= 0xC0) return false;
  if (vk == VK_PROCESSKEY) return false;
  return true;
}

// The whole word is compared, flags included: 16398 is 0x4000, the bit for a key that was already
// down, plus 14.
bool isDroppedCharKey(uint16_t keyData) {
  switch (keyData) {
    case 1:
    case 14:
    case 15:
    case 47:
    case 16398:
      return true;
    default:
      return false;
  }
}

bool isKeyMessage(UINT msg) {
  return msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP || msg == WM_CHAR ||
         msg == WM_SYSCHAR;
}

std::string keyText(int vk) {
  switch (vk) {
    case VK_LEFT:
      return "←";
    case VK_RIGHT:
      return "→";
    case VK_UP:
      return "↑";
    case VK_DOWN:
      return "↓";
    default:
      break;
  }
  // Has to come before the general case: VK_NUMPAD1 is 0x61, which would otherwise come out as
  // "a".
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) return std::string(1, static_cast<char>('0' + (vk - VK_NUMPAD0)));
  if (vk <= 0 || vk > 0xFF) return std::string();
  return wideToUtf8(std::wstring(1, static_cast<wchar_t>(vk)));
}

ui::UiPoint keyMapPoint(float px, float py, int viewWidth, int viewHeight, int screenMode) {
  // The fractions are the picture's as drawn: the portrait view, or the
  // turned one (viewHeight wide); the point drawn there is then the phone's
  // by the same rule as a mouse press.
  const int mode = screenMode == 1 ? 1 : 0;
  // A 320 x 568 view in landscape is drawn 568 x 320, so the fractions (0.5, 0.25) give (284, 80)
  // there and (240, 284) on the phone.
  const int drawnWidth = mode == 1 ? viewWidth : viewHeight;
  const int drawnHeight = mode == 1 ? viewHeight : viewWidth;
  const render::ScreenPoint p =
      render::toPhoneScreen(static_cast<int>(px * static_cast<float>(drawnWidth)),
                            static_cast<int>(py * static_cast<float>(drawnHeight)), drawnWidth, drawnHeight, mode);
  return ui::UiPoint{static_cast<int>(p.x), static_cast<int>(p.y)};
}

std::vector<std::string> joystickKeys(const std::string& keyText) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Text after a fourth bar is lost. "W|S" gives two parts and the resize adds two empty ones, so
  // indices 0 to 3 can be read without a check.
  while (parts.size() < 4) {
    const size_t bar = keyText.find('|', start);
    parts.push_back(keyText.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  parts.resize(4);
  return parts;
}

ui::UiPoint directionOffset(Direction d) {
  switch (d) {
    case kLeft:
      return ui::UiPoint{-kOffset, 0};
    case kDown:
      return ui::UiPoint{0, kOffset};
    case kRight:
      return ui::UiPoint{kOffset, 0};
    case kUp:
      return ui::UiPoint{0, -kOffset};
  }
  return ui::UiPoint{0, 0};
}

// ------------------------------------------------------------------ CharJoiner

std::string CharJoiner::push(uint32_t unit) {
  uint32_t codePoint = unit;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    high_ = unit;  // a high one without its low one before it is dropped
    return std::string();
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    if (high_ == 0) return std::string();
    // Each half carries ten bits: 0xD83D then 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    codePoint = 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00);
  }
  // Any unit but a high surrogate ends the wait, so a low one that comes after ordinary text
  // cannot pair with a stale half.
  high_ = 0;
  if (codePoint > 0x10FFFF) return std::string();
  return wideToUtf8(std::wstring(1, static_cast<wchar_t>(codePoint)));
}

// ------------------------------------------------------------------ KeyPointers

MultiTouch KeyPointers::apply(const std::string& key, int type, int x, int y, int width, int height) {
  float fx = 0, fy = 0;
  if (width > 0 && height > 0) {
    fx = std::clamp(static_cast<float>(x) / static_cast<float>(width), 0.0f, 1.0f);
    fy = std::clamp(static_cast<float>(y) / static_cast<float>(height), 0.0f, 1.0f);
  }
  std::pair<float, float> last{fx, fy};
  // Read before the erase: the final up goes where the key last was, and the release's own x, y
  // count only for a key that was not held.
  if (auto it = active_.find(key); it != active_.end()) last = it->second;
  if (type == 1) {
    active_.erase(key);
  } else {
    active_[key] = {fx, fy};
  }
  MultiTouch touch;
  // Keys past the fifth stay in the map, so they can be sent once an earlier one is released.
  for (const auto& [name, point] : active_) {
    if (touch.count == MultiTouch::kMaxPointers) break;
    touch.xs[touch.count] = point.first;
    touch.ys[touch.count] = point.second;
    ++touch.count;
  }
  if (type == 1) {
    if (touch.count > 0) {
      touch.action = 2;  // the others stay down
    } else {
      touch.action = 1;
      touch.count = 1;
      touch.xs[0] = last.first;
      touch.ys[0] = last.second;
    }
  } else {
    touch.action = type;
  }
  return touch;
}

// ------------------------------------------------------------------ frame

Sizing sizeToAspect(WPARAM edge, const RECT& proposed, int screenMode, int tool, int bar, const ui::UiRect& insets,
                    int dpiPercent) {
  const float ratio = heightPerWidth(screenMode);
  const int insetsX = insets.left + insets.right;
  const int insetsY = insets.top + insets.bottom;
  Sizing out;
  out.rect = proposed;
  RECT& rc = out.rect;
  int w = 0, h = 0;
  if (edge == WMSZ_LEFT || edge == WMSZ_RIGHT) {
    w = rc.right - rc.left - tool - insetsX;
    h = static_cast<int>(static_cast<float>(w) * ratio);
    rc.bottom = rc.top + h + bar + insetsY;
  } else {
    h = rc.bottom - rc.top - bar - insetsY;
    w = static_cast<int>(static_cast<float>(h) / ratio);
    if (edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT)
      rc.left = rc.right - w - tool - insetsX;
    else
      rc.right = rc.left + w + tool + insetsX;
  }
  // The rectangle stays in screen pixels, so it is finished before w and h are unscaled.
  if (dpiPercent != 100) {
    w = pad_layout::unscale(w, dpiPercent);
    h = pad_layout::unscale(h, dpiPercent);
  }
  if (screenMode != 1) std::swap(w, h);
  out.viewWidth = w;
  out.viewHeight = h;
  return out;
}

ui::UiSize zoomedPicture(const ui::UiRect& frame, int wheelDelta, int tool, int bar, int dpiPercent) {
  const float factor = wheelDelta < 0 ? 0.9f : 1.1f;
  // The factor applies to the picture alone: a frame 362 wide with a strip of 42 goes from 320 to
  // 352.
  int w = static_cast<int>(static_cast<float>(frame.GetWidth() - tool) * factor);
  int h = static_cast<int>(static_cast<float>(frame.GetHeight() - bar) * factor);
  if (dpiPercent != 100) {
    w = pad_layout::unscale(w, dpiPercent);
    h = pad_layout::unscale(h, dpiPercent);
  }
  return ui::UiSize{std::max(0, w), std::max(0, h)};
}

std::vector<std::wstring> droppedPaths(HDROP drop) {
  std::vector<std::wstring> paths;
  const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    // The whole path, however long: a cut one names another file or none.
    const UINT length = DragQueryFileW(drop, i, nullptr, 0);
    // The length leaves out the terminating null that the call also writes, hence the extra place,
    // which the resize cuts off again. A failed read copies 0 and the path is skipped.
    std::wstring path(static_cast<size_t>(length) + 1, L'\0');
    const UINT copied = DragQueryFileW(drop, i, path.data(), length + 1);
    path.resize(copied);
    if (!path.empty()) paths.push_back(std::move(path));
  }
  return paths;
}

}  // namespace pad_input
