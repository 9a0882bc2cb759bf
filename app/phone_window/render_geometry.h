// Where a renderer puts the picture: pure functions of the view size, the
// phone window's screen mode, the frame size and the requested rotation,
// shared by both renderers and their GDI path.
#pragma once

#include <cstdint>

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
