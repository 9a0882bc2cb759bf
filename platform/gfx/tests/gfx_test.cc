// The stand-in's pixel work: YUV conversion, surface layouts and the quad
// with each rotation's texture coordinates. Headless.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/gfx/gfx_internal.h"

namespace gfx {
namespace {

// A 4 x 4 X8R8G8B8 texture with four 2 x 2 quadrants: red, green / blue, white.
Image Quadrants() {
  Image img;
  img.Allocate(4, 4, D3DFMT_X8R8G8B8);
  const uint32_t colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned x = 0; x < 4; ++x) {
      const uint32_t c = colours[(y / 2) * 2 + x / 2];
      std::memcpy(&img.bytes[y * img.pitch + x * 4], &c, 4);
    }
  return img;
}

TEST(GfxSoftware, YuvSurfacesConvertLikeDirect3D) {
  // Limited-range white, black and a saturated red in both planar layouts.
  struct Case {
    int y, u, v;
    uint32_t rgb;
  } cases[] = {{235, 128, 128, 0xFFFFFF}, {16, 128, 128, 0x000000}, {81, 90, 240, 0xFF0000}};
  for (D3DFORMAT f : {D3DFMT_YV12, D3DFMT_NV12}) {
    for (const auto& c : cases) {
      Image img;
      img.Allocate(2, 2, f);
      const size_t luma = static_cast<size_t>(img.pitch) * 2;
      std::memset(img.bytes.data(), c.y, luma);
      if (f == D3DFMT_NV12) {
        img.bytes[luma] = static_cast<uint8_t>(c.u);
        img.bytes[luma + 1] = static_cast<uint8_t>(c.v);
      } else {
        img.bytes[luma] = static_cast<uint8_t>(c.v);                 // V plane first
        img.bytes[luma + luma / 4] = static_cast<uint8_t>(c.u);
      }
      const uint32_t got = img.Xrgb(1, 1) & 0xFFFFFF;
      for (int shift = 0; shift < 24; shift += 8)
        EXPECT_NEAR(static_cast<int>((got >> shift) & 0xFF), static_cast<int>((c.rgb >> shift) & 0xFF), 2)
            << f << " y" << c.y;
    }
  }
}

TEST(GfxSoftware, QuadTurnsThePictureByItsTextureCoordinates) {
  const Image tex = Quadrants();
  // Corners' (u, v) for rotations 0..3, and the colours expected in the
  // target's quadrants top-left, top-right, bottom-left, bottom-right.
  struct Case {
    float uv[4][2];
    uint32_t want[4];
  } cases[] = {
      {{{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF}},  // as is
      {{{1, 0}, {1, 1}, {0, 0}, {0, 1}}, {0x00FF00, 0xFFFFFF, 0xFF0000, 0x0000FF}},  // 90 ccw
      {{{1, 1}, {0, 1}, {1, 0}, {0, 0}}, {0xFFFFFF, 0x0000FF, 0x00FF00, 0xFF0000}},  // 180
      {{{0, 1}, {0, 0}, {1, 1}, {1, 0}}, {0x0000FF, 0xFF0000, 0xFFFFFF, 0x00FF00}},  // 90 cw
  };
  for (const auto& c : cases) {
    // Target rectangle (10, 20)-(50, 60) in a 64 x 64 back buffer.
    const float l = 10, t = 20, r = 50, b = 60;
    Quad q{};
    const float pos[4][2] = {{l, t}, {r - 0.5f, t}, {l, b - 0.5f}, {r - 0.5f, b - 0.5f}};
    for (int i = 0; i < 4; ++i) {
      q.v[i][0] = pos[i][0];
      q.v[i][1] = pos[i][1];
      q.v[i][2] = 0.5f;
      q.v[i][3] = 1.0f;
      q.v[i][4] = c.uv[i][0];
      q.v[i][5] = c.uv[i][1];
    }
    std::vector<uint32_t> back(64 * 64, 0x123456);
    DrawQuad(q, tex, true, back.data(), 64, 64);
    const int px[4][2] = {{20, 30}, {40, 30}, {20, 50}, {40, 50}};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back[px[i][1] * 64 + px[i][0]], c.want[i]) << i;
    EXPECT_EQ(back[19 * 64 + 30], 0x123456u);  // outside the target: untouched
    EXPECT_EQ(back[30 * 64 + 50], 0x123456u);
    EXPECT_NE(back[59 * 64 + 49], 0x123456u);  // last row and column are drawn
  }
}

TEST(GfxSoftware, StretchRefusesRectanglesOutsideTheSurfaces) {
  Image src = Quadrants();
  Image dst;
  dst.Allocate(8, 8, D3DFMT_X8R8G8B8);
  EXPECT_TRUE(StretchToXrgb(src, RECT{0, 0, 4, 4}, dst, RECT{0, 0, 8, 8}));
  uint32_t v;
  std::memcpy(&v, &dst.bytes[7 * dst.pitch + 7 * 4], 4);
  EXPECT_EQ(v & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_FALSE(StretchToXrgb(src, RECT{0, 0, 5, 4}, dst, RECT{0, 0, 8, 8}));
  EXPECT_FALSE(StretchToXrgb(src, RECT{0, 0, 4, 4}, dst, RECT{0, 0, 9, 8}));
}

}  // namespace
}  // namespace gfx
