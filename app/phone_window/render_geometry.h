// Where the picture lies and which point of the phone a point of it is:
// pure functions of the view size, the phone window's screen mode, the
// frame size and the requested rotation. The renderers and their GDI path
// draw by them, the picture view maps the mouse by them, the key-map
// editor shows the picture and places its keys by them, and mapped keys
// press by them, so what is drawn and what is pressed cannot drift apart.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/kit/ui/base_types.h"

namespace render {

// The picture area inside a view of w x h: the largest area of the shape
// the screen mode gives (9:16 in portrait, screen mode non-zero; 16:9 in
// landscape) that fits in the view, centred; the rest of the view stays
// black. As high as the view (width trunc(h x aspect)) unless that is wider
// than the view; then as wide as the view (height trunc(w / aspect)).
// Offsets are truncated halves.
struct Viewport {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const Viewport&) const = default;
};
Viewport pictureViewport(int64_t viewWidth, int64_t viewHeight, int screenMode);

// The same area for a view given as a rectangle (window coordinates): the
// picture's rectangle, moved with the view's corner.
ui::UiRect pictureRect(const ui::UiRect& view, int screenMode);
// pictureRect as a function of the view, for the boxes and the overlay that
// show the picture while the key map is edited; `screenMode` is read at each
// call (UI thread).
std::function<ui::UiRect(const ui::UiRect&)> pictureRectFollowing(std::function<int()> screenMode);

// A point of the picture as drawn (x, y in a width x height picture) as a
// point of the phone's own upright screen. Upright (screen mode non-zero)
// it is the same point; a turned picture (screen mode 0) is the phone's
// screen a quarter turn counter-clockwise, so the point is (height - y, x)
// in a height x width screen.
struct ScreenPoint {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const ScreenPoint&) const = default;
};
ScreenPoint toPhoneScreen(int64_t x, int64_t y, int64_t width, int64_t height, int screenMode);

// 0 for a portrait frame (taller than wide), 270 otherwise.
int frameRotation(int64_t frameWidth, int64_t frameHeight);

// Four vertices x, y, z, u, v in clip space, drawn as a triangle strip.
struct QuadVertex {
  float x, y, z, u, v;
};
using QuadTable = QuadVertex[4];
// Upright: the texture as it is. Turned: the texture a quarter turn
// counter-clockwise (its top-left corner at the bottom-left).
extern const QuadTable kUprightQuad;
extern const QuadTable kTurnedQuad;

// The upright quad when the frame's own orientation is the requested
// rotation (0 portrait, 270 landscape), the turned one otherwise.
bool useUprightQuad(int64_t frameWidth, int64_t frameHeight, int64_t rotation);

}  // namespace render
