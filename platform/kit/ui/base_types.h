// Geometry, colours, text helpers and event records shared by every part of
// the window kit. Rectangles are (left, top, right, bottom) in the window's
// client pixels, right and bottom exclusive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ui {

struct UiPoint {
  int x = 0;
  int y = 0;
  bool operator==(const UiPoint&) const = default;
};

struct UiSize {
  int cx = 0;
  int cy = 0;
  bool operator==(const UiSize&) const = default;
};

struct UiRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  UiRect() = default;
  UiRect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}
  int GetWidth() const { return right - left; }
  int GetHeight() const { return bottom - top; }
  bool IsRectEmpty() const { return right <= left || bottom <= top; }
  bool IsPointIn(const UiPoint& pt) const {
    return pt.x >= left && pt.x < right && pt.y >= top && pt.y < bottom;
  }
  void Offset(int dx, int dy) { left += dx; right += dx; top += dy; bottom += dy; }
  // Shrinks by a padding or margin record (its four values are insets).
  void Deflate(const UiRect& insets) {
    left += insets.left; top += insets.top; right -= insets.right; bottom -= insets.bottom;
  }
  void Inflate(const UiRect& insets) {
    left -= insets.left; top -= insets.top; right += insets.right; bottom += insets.bottom;
  }
  bool Intersect(const UiRect& other) const {
    return left < other.right && other.left < right && top < other.bottom && other.top < bottom;
  }
  bool operator==(const UiRect&) const = default;
};

// Margins and paddings are insets written as a rectangle.
using UiPadding = UiRect;
using UiMargin = UiRect;

// Size markers of a length that is not fixed.
constexpr int DUI_LENGTH_STRETCH = -1;
constexpr int DUI_LENGTH_AUTO = -2;
constexpr int kNoLimit = 0x3FFFFFFF;

enum HorAlignType { kHorAlignLeft, kHorAlignCenter, kHorAlignRight };
enum VerAlignType { kVerAlignTop, kVerAlignCenter, kVerAlignBottom };

enum ControlStateType {
  kControlStateNormal = 0,
  kControlStateHot = 1,
  kControlStatePushed = 2,
  kControlStateDisabled = 3,
};

// Text style flags (the values the draw-text call of the platform uses).
enum : unsigned {
  DT_LEFT = 0x0,
  DT_CENTER = 0x1,
  DT_RIGHT = 0x2,
  DT_VCENTER = 0x4,
  DT_BOTTOM = 0x8,
  DT_SINGLELINE = 0x20,
  DT_END_ELLIPSIS = 0x8000,
};

// Events. Handlers return true to let the event go on ("continue") and false
// to stop it: later handlers, bubbling and the control's own default handling
// are skipped. The numbering is fixed; callers store these values.
enum EventType {
  kEventInternalFirst = 0,
  kEventNone = 1,
  kEventFirst = 2,
  kEventAll = 3,
  kEventKeyDown = 4,
  kEventKeyUp = 5,
  kEventChar = 6,
  kEventSystemKey = 7,
  kEventMouseEnter = 10,
  kEventMouseLeave = 11,
  kEventMouseMove = 12,
  kEventMouseHover = 13,
  kEventMouseButtonDown = 14,
  kEventMouseButtonUp = 15,
  kEventMouseRightButtonDown = 16,
  kEventMouseRightButtonUp = 17,
  kEventMouseDoubleClick = 18,
  kEventMouseMenu = 19,
  kEventMouseScrollWheel = 20,
  kEventTouchDown = 21,
  kEventSetFocus = 24,
  kEventKillFocus = 25,
  kEventWindowSize = 26,
  kEventSetCursor = 27,
  kEventClick = 30,
  kEventSelect = 31,
  kEventUnSelect = 32,
  kEventTextChange = 33,
  kEventReturn = 34,
  kEventTab = 35,
  kEventScrollChange = 36,
  kEventValueChange = 37,
  kEventResize = 38,
  kEventWindowClose = 39,
  kEventExpand = 40,
  kEventUnExpand = 41,
  kEventLast = 42,
};

class Control;

struct EventArgs {
  EventType Type = kEventNone;
  Control* pSender = nullptr;
  uint64_t dwTimestamp = 0;
  UiPoint ptMouse;      // client coordinates of the window
  wchar_t chKey = 0;    // character or virtual-key code
  int wKeyState = 0;    // modifier flags (MK_* / key state)
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  float pressure = 0.0f;
  // The wheel event's delta (120 a notch; the wheel turned over a frame in
  // one, of any size).
  int wheelDelta = 0;
};

using EventCallback = std::function<bool(EventArgs*)>;
using EventCallbackList = std::vector<EventCallback>;
using EventMap = std::map<EventType, EventCallbackList>;

// Text conversions. UTF-8 inside, wide text (UTF-32 on this platform) at the
// kit's wide API. Invalid UTF-8 bytes become U+FFFD.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

// Colour "#AARRGGBB" / "#RRGGBB" to ARGB; false when the text is neither.
bool ParseColor(const std::wstring& text, uint32_t* argb);

// Helpers for attribute values.
bool ParseBool(const std::wstring& value);
// "l,t,r,b" (missing parts 0). Returns false when no number is present.
bool ParseRect(const std::wstring& value, UiRect* rect);
// "w,h" with any one separator character.
bool ParseSize(const std::wstring& value, UiSize* size);
int ParseInt(const std::wstring& value, int fallback = 0);

// Attribute lists: key="value" key2='value2' ...
std::vector<std::pair<std::wstring, std::wstring>> ParseAttributeList(const std::wstring& text);

// The parts of an image attribute ("path" or "file='path' dest='l,t,r,b'").
struct ImageAttribute {
  std::wstring file;
  UiRect dest;
  bool hasDest = false;
  bool destScale = true;
  static ImageAttribute Parse(const std::wstring& text);
};

}  // namespace ui
