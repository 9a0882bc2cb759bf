// The stand-in's pixel work, apart from SDL, so it can be tested headless.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gfx/gfx.h"

namespace gfx {

// One surface's memory in Direct3D's layout for its format.
struct Image {
  unsigned int width = 0;
  unsigned int height = 0;
  D3DFORMAT format = D3DFMT_UNKNOWN;
  int pitch = 0;
  std::vector<uint8_t> bytes;

  // row_padding: bytes added to each row of the packed formats.
  void Allocate(unsigned int w, unsigned int h, D3DFORMAT f, unsigned int row_padding = 0);
  // The pixel as 0xFFRRGGBB (YUV converted with BT.601 limited range).
  uint32_t Xrgb(unsigned int x, unsigned int y) const;
};

// Converts and scales (nearest) src's rectangle into dst's (X8R8G8B8).
bool StretchToXrgb(const Image& src, const RECT& src_rect, Image& dst, const RECT& dst_rect);

// Four vertices x, y, z, rhw, u, v in strip order (top-left, top-right,
// bottom-left, bottom-right).
struct Quad {
  float v[4][6];
};

// Fills the quad's pixels of the back buffer (X8R8G8B8, bw x bh) from the
// texture, interpolating the corners' texture coordinates.
void DrawQuad(const Quad& quad, const Image& texture, bool linear, uint32_t* back, unsigned int bw, unsigned int bh);

// The back buffer's rectangle [x0, x1) x [y0, y1) whose every pixel DrawQuad
// writes for this quad; false when it writes none.
struct PixelRect {
  int x0, y0, x1, y1;
};
bool QuadCoverage(const Quad& quad, const Image& texture, unsigned int bw, unsigned int bh, PixelRect* rect);

// Maps a strip of four XYZ|TEX1 vertices in clip space through the viewport
// into DrawQuad's pixel quad. False when they do not form a rectangle's
// corners.
bool ClipQuadToPixels(const float clip[4][5], const D3DVIEWPORT9& viewport, Quad* quad);

}  // namespace gfx
