// The stand-in's pixel work: YUV conversion, surface layouts and the quad
// with each rotation's texture coordinates. Headless, but for the first
// device made by several frame threads at once, which needs a display.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/gfx/gfx_internal.h"

// Xlib last: its macros clash with names above.
#include "testing/x11_window/x11_window.h"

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

// The video renderers' quads (the whole texture upright or turned a quarter
// counter-clockwise, on whole pixels) against linear sampling worked out
// here: pixel centres mapped onto the texture, texel centres at half
// steps, edges clamped. A smooth texture, scaled up and down, the area cut
// off by the buffer's edges; every drawn pixel within one and a half levels
// a channel (the filter weighs in 128ths and rounds down), everything else
// untouched.
TEST(GfxSoftware, RendererQuadsSampleLinearlyAtPixelCentres) {
  Image tex;
  tex.Allocate(13, 9, D3DFMT_A8R8G8B8, 8);  // padded rows, as a driver may lay them out
  for (unsigned y = 0; y < tex.height; ++y)
    for (unsigned x = 0; x < tex.width; ++x) {
      const uint32_t c = 0xFF000000u | ((x * 19) << 16) | ((y * 28) << 8) | ((x * 7 + y * 11) & 0xFF);
      std::memcpy(&tex.bytes[y * tex.pitch + x * 4], &c, 4);
    }
  auto channel = [&](int x, int y, int shift) {
    x = std::clamp(x, 0, static_cast<int>(tex.width) - 1);
    y = std::clamp(y, 0, static_cast<int>(tex.height) - 1);
    uint32_t c;
    std::memcpy(&c, &tex.bytes[y * tex.pitch + x * 4], 4);
    return static_cast<double>((c >> shift) & 0xFF);
  };
  struct Case {
    const char* name;
    bool turned;
    int l, t, w, h;  // the area in a 40 x 30 buffer
  } cases[] = {
      {"upright, larger", false, 3, 2, 31, 22},
      {"upright, smaller, cut off left and top", false, -4, -3, 10, 7},
      // As wide as the texture: columns 1:1, rows blended or copied.
      {"upright, as wide, a row taller", false, 2, 3, 13, 10},
      {"upright, at the texture's size, cut off left and bottom", false, -3, 24, 13, 9},
      {"upright, as wide, half as high", false, 20, 1, 13, 4},
      {"turned, larger, cut off right and bottom", true, 20, 12, 27, 33},
      {"turned, smaller", true, 5, 6, 6, 11},
  };
  const unsigned bw = 40, bh = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const float uv[2][4][2] = {{{0, 0}, {1, 0}, {0, 1}, {1, 1}}, {{1, 0}, {1, 1}, {0, 0}, {0, 1}}};
    const float pos[4][2] = {{float(c.l), float(c.t)},
                             {float(c.l + c.w) - 0.5f, float(c.t)},
                             {float(c.l), float(c.t + c.h) - 0.5f},
                             {float(c.l + c.w) - 0.5f, float(c.t + c.h) - 0.5f}};
    Quad q{};
    for (int i = 0; i < 4; ++i) {
      q.v[i][0] = pos[i][0];
      q.v[i][1] = pos[i][1];
      q.v[i][3] = 1.0f;
      q.v[i][4] = uv[c.turned][i][0];
      q.v[i][5] = uv[c.turned][i][1];
    }
    std::vector<uint32_t> back(bw * bh, 0x123456);
    DrawQuad(q, tex, true, back.data(), bw, bh);
    int off = 0, stray = 0;
    for (int y = 0; y < int(bh); ++y)
      for (int x = 0; x < int(bw); ++x) {
        const uint32_t got = back[y * bw + x];
        if (x < c.l || x >= c.l + c.w || y < c.t || y >= c.t + c.h) {
          if (got != 0x123456u) ++stray;
          continue;
        }
        const double s = (x - c.l + 0.5) / c.w, t = (y - c.t + 0.5) / c.h;
        const double u = c.turned ? 1 - t : s, v = c.turned ? s : t;
        const double fx = u * tex.width - 0.5, fy = v * tex.height - 0.5;
        const int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
        const double ax = fx - x0, ay = fy - y0;
        for (int shift : {0, 8, 16}) {
          const double want = (channel(x0, y0, shift) * (1 - ax) + channel(x0 + 1, y0, shift) * ax) * (1 - ay) +
                              (channel(x0, y0 + 1, shift) * (1 - ax) + channel(x0 + 1, y0 + 1, shift) * ax) * ay;
          if (std::abs(static_cast<double>((got >> shift) & 0xFF) - want) > 1.5) ++off;
        }
        if ((got >> 24) != 0) ++off;  // the back buffer's unused byte stays 0
      }
    EXPECT_EQ(off, 0);
    EXPECT_EQ(stray, 0);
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

// A window that keeps what was presented into it.
class KeptTarget : public PresentTarget {
 public:
  KeptTarget(unsigned int w, unsigned int h) : w_(w), h_(h) {}
  bool ClientSize(unsigned int* w, unsigned int* h) override {
    *w = w_;
    *h = h_;
    return true;
  }
  void Presented(const uint32_t* xrgb, unsigned int w, unsigned int h) override {
    pixels.assign(xrgb, xrgb + static_cast<size_t>(w) * h);
    width = w;
    ++presents;
  }
  uint32_t At(unsigned int x, unsigned int y) const { return pixels[static_cast<size_t>(y) * width + x] & 0xFFFFFF; }
  std::vector<uint32_t> pixels;
  unsigned int width = 0;
  int presents = 0;

 private:
  unsigned int w_, h_;
};

// A windowed device for window, its back buffer the window's size.
HRESULT MakeDevice(IDirect3D9* d3d, HWND window, IDirect3DDevice9** device) {
  D3DPRESENT_PARAMETERS pp{};
  pp.Windowed = 1;
  pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  return d3d->CreateDevice(0, D3DDEVTYPE_HAL, window, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, device);
}

// Draws the 4 x 4 quadrant picture as a managed A8R8G8B8 texture (rows
// padded by the driver) through an XYZ|TEX1 quad into an 8 x 4 window.
void DrawQuadrants(const float (*table)[5], const D3DVIEWPORT9& vp, KeptTarget* target) {
  HWND window = reinterpret_cast<HWND>(uintptr_t{0x5eed});
  RegisterPresentTarget(window, target);
  AdapterProfile profile;
  profile.texture_row_padding = 12;
  SetAdapterProfile(profile);
  IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
  ASSERT_NE(d3d, nullptr);
  IDirect3DDevice9* device = nullptr;
  ASSERT_EQ(MakeDevice(d3d, window, &device), D3D_OK);
  IDirect3DTexture9* texture = nullptr;
  ASSERT_EQ(device->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr), D3D_OK);
  D3DLOCKED_RECT locked{};
  ASSERT_EQ(texture->LockRect(0, &locked, nullptr, 0), D3D_OK);
  EXPECT_EQ(locked.Pitch, 4 * 4 + 12);
  const Image q = Quadrants();
  for (int y = 0; y < 4; ++y)
    std::memcpy(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch, &q.bytes[y * q.pitch], 16);
  texture->UnlockRect(0);
  IDirect3DVertexBuffer9* vb = nullptr;
  ASSERT_EQ(device->CreateVertexBuffer(80, 0, D3DFVF_XYZ | D3DFVF_TEX1, D3DPOOL_MANAGED, &vb, nullptr), D3D_OK);
  void* data = nullptr;
  vb->Lock(0, 0, &data, 0);
  std::memcpy(data, table, 80);
  vb->Unlock();
  device->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
  device->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
  EXPECT_EQ(device->SetViewport(&vp), D3D_OK);
  EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xff000000, 1.0f, 0), D3D_OK);
  device->BeginScene();
  device->SetFVF(D3DFVF_XYZ | D3DFVF_TEX1);
  device->SetStreamSource(0, vb, 0, 20);
  device->SetTexture(0, texture);
  EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2), D3D_OK);
  device->EndScene();
  EXPECT_EQ(device->Present(nullptr, nullptr, window, nullptr), D3D_OK);
  device->SetTexture(0, nullptr);
  device->SetStreamSource(0, nullptr, 0, 0);
  texture->Release();
  vb->Release();
  device->Release();
  d3d->Release();
  UnregisterPresentTarget(window);
  SetAdapterProfile(AdapterProfile{});
}

// Clip-space corners (x, y, z, u, v): the picture as it is, and turned a
// quarter counter-clockwise.
const float kUpright[4][5] = {{-1, -1, 0, 0, 1}, {-1, 1, 0, 0, 0}, {1, -1, 0, 1, 1}, {1, 1, 0, 1, 0}};
const float kTurned[4][5] = {{-1, -1, 0, 0, 0}, {-1, 1, 0, 1, 0}, {1, -1, 0, 0, 1}, {1, 1, 0, 1, 1}};

TEST(GfxSoftware, ClipSpaceQuadFillsTheViewportAndPresentsIntoTheTarget) {
  struct Case {
    const char* name;
    const float (*table)[5];
    D3DVIEWPORT9 vp;
    // Colours at (x, y) of the window.
    struct Probe {
      unsigned int x, y;
      uint32_t rgb;
    } probes[6];
  } cases[] = {
      // A viewport in the middle: quadrants inside, black beside it.
      {"upright", kUpright, {2, 0, 4, 4, 0, 1},
       {{2, 0, 0xFF0000}, {5, 0, 0x00FF00}, {2, 3, 0x0000FF}, {5, 3, 0xFFFFFF}, {0, 0, 0}, {7, 3, 0}}},
      // Turned: red (top-left) goes to the bottom-left, green (top-right)
      // to the top-left.
      {"turned", kTurned, {2, 0, 4, 4, 0, 1},
       {{2, 0, 0x00FF00}, {5, 0, 0xFFFFFF}, {2, 3, 0xFF0000}, {5, 3, 0x0000FF}, {1, 2, 0}, {6, 1, 0}}},
      // Wider than the window: starts left of it, both ends cut off.
      {"wide", kUpright, {-2, 0, 12, 4, 0, 1},
       {{0, 0, 0xFF0000}, {1, 0, 0xFF0000}, {7, 0, 0x00FF00}, {0, 3, 0x0000FF}, {7, 3, 0xFFFFFF}, {6, 3, 0xFFFFFF}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptTarget target(8, 4);
    DrawQuadrants(c.table, c.vp, &target);
    ASSERT_EQ(target.presents, 1);
    ASSERT_EQ(target.pixels.size(), 32u);
    for (const auto& p : c.probes) EXPECT_EQ(target.At(p.x, p.y), p.rgb) << p.x << "," << p.y;
  }
}

// A clear fills its viewport and nothing else, whether a quad then covers
// part of it, none of it, or the buffer is read or presented with no quad.
TEST(GfxSoftware, ClearFillsItsViewportAroundTheQuadDrawnAfterIt) {
  HWND window = reinterpret_cast<HWND>(uintptr_t{0x5eef});
  KeptTarget target(8, 4);
  RegisterPresentTarget(window, &target);
  IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
  ASSERT_NE(d3d, nullptr);
  IDirect3DDevice9* device = nullptr;
  ASSERT_EQ(MakeDevice(d3d, window, &device), D3D_OK);
  IDirect3DTexture9* texture = nullptr;
  ASSERT_EQ(device->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr), D3D_OK);
  D3DLOCKED_RECT locked{};
  ASSERT_EQ(texture->LockRect(0, &locked, nullptr, 0), D3D_OK);
  const Image q = Quadrants();
  for (int y = 0; y < 4; ++y)
    std::memcpy(static_cast<uint8_t*>(locked.pBits) + y * locked.Pitch, &q.bytes[y * q.pitch], 16);
  texture->UnlockRect(0);
  // The picture squeezed into the left half of the viewport.
  const float half[4][5] = {{-1, -1, 0, 0, 1}, {-1, 1, 0, 0, 0}, {0, -1, 0, 1, 1}, {0, 1, 0, 1, 0}};
  IDirect3DVertexBuffer9* vb = nullptr;
  ASSERT_EQ(device->CreateVertexBuffer(80, 0, D3DFVF_XYZ | D3DFVF_TEX1, D3DPOOL_MANAGED, &vb, nullptr), D3D_OK);
  void* data = nullptr;
  vb->Lock(0, 0, &data, 0);
  std::memcpy(data, half, 80);
  vb->Unlock();
  device->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
  device->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
  // Cleared through one viewport, the quad drawn through another.
  auto frame = [&](const D3DVIEWPORT9& vp, uint32_t colour, bool quad, const D3DVIEWPORT9& drawVp) {
    EXPECT_EQ(device->SetViewport(&vp), D3D_OK);
    EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, colour, 1.0f, 0), D3D_OK);
    if (quad) {
      EXPECT_EQ(device->SetViewport(&drawVp), D3D_OK);
      device->BeginScene();
      device->SetFVF(D3DFVF_XYZ | D3DFVF_TEX1);
      device->SetStreamSource(0, vb, 0, 20);
      device->SetTexture(0, texture);
      EXPECT_EQ(device->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2), D3D_OK);
      device->EndScene();
    }
    EXPECT_EQ(device->Present(nullptr, nullptr, window, nullptr), D3D_OK);
  };
  auto row = [&](unsigned int y) {
    std::vector<uint32_t> r;
    for (unsigned int x = 0; x < 8; ++x) r.push_back(target.At(x, y));
    return r;
  };
  const uint32_t grey = 0x111111, blue = 0x203040, pink = 0xff8080;
  // No quad: the whole window takes the colour (the fourth byte dropped).
  frame({0, 0, 8, 4, 0, 1}, 0xAA000000u | grey, false, {});
  EXPECT_EQ(row(0), std::vector<uint32_t>(8, grey));
  // The quad over columns 2 and 3 of a viewport over columns 2-5: the rest
  // of the viewport cleared, the columns beside it kept from before.
  frame({2, 0, 4, 4, 0, 1}, blue, true, {2, 0, 4, 4, 0, 1});
  EXPECT_EQ(row(0), (std::vector<uint32_t>{grey, grey, 0xFF0000, 0x00FF00, blue, blue, grey, grey}));
  EXPECT_EQ(row(3), (std::vector<uint32_t>{grey, grey, 0x0000FF, 0xFFFFFF, blue, blue, grey, grey}));
  // A quad right of the window covers nothing: the whole viewport cleared.
  frame({2, 1, 4, 2, 0, 1}, pink, true, {20, 0, 4, 4, 0, 1});
  EXPECT_EQ(row(0), (std::vector<uint32_t>{grey, grey, 0xFF0000, 0x00FF00, blue, blue, grey, grey}));
  EXPECT_EQ(row(1), (std::vector<uint32_t>{grey, grey, pink, pink, pink, pink, grey, grey}));
  EXPECT_EQ(row(2), (std::vector<uint32_t>{grey, grey, pink, pink, pink, pink, grey, grey}));
  // Read back straight after a clear.
  D3DVIEWPORT9 all{0, 0, 8, 4, 0, 1};
  device->SetViewport(&all);
  device->Clear(0, nullptr, D3DCLEAR_TARGET, blue, 1.0f, 0);
  std::vector<uint32_t> back;
  unsigned int bw = 0, bh = 0;
  ASSERT_EQ(device->ReadBackBuffer(&back, &bw, &bh), D3D_OK);
  EXPECT_EQ(back, std::vector<uint32_t>(32, blue));
  device->SetTexture(0, nullptr);
  device->SetStreamSource(0, nullptr, 0, 0);
  texture->Release();
  vb->Release();
  device->Release();
  d3d->Release();
  UnregisterPresentTarget(window);
}

TEST(GfxSoftware, InjectedFaultsAndAnUnregisteredTarget) {
  HWND window = reinterpret_cast<HWND>(uintptr_t{0x5eee});
  KeptTarget target(8, 4);
  RegisterPresentTarget(window, &target);
  IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
  ASSERT_NE(d3d, nullptr);
  IDirect3DDevice9* device = nullptr;
  ASSERT_EQ(MakeDevice(d3d, window, &device), D3D_OK);
  AdapterProfile profile;
  profile.cooperative_level_result = D3DERR_DEVICELOST;
  profile.create_texture_result = D3DERR_OUTOFVIDEOMEMORY;
  profile.create_vertex_buffer_result = D3DERR_OUTOFVIDEOMEMORY;
  profile.display_mode_result = D3DERR_NOTAVAILABLE;
  SetAdapterProfile(profile);
  EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICELOST);
  IDirect3DTexture9* texture = nullptr;
  EXPECT_EQ(device->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr),
            D3DERR_OUTOFVIDEOMEMORY);
  IDirect3DVertexBuffer9* vb = nullptr;
  EXPECT_EQ(device->CreateVertexBuffer(80, 0, D3DFVF_XYZ | D3DFVF_TEX1, D3DPOOL_MANAGED, &vb, nullptr),
            D3DERR_OUTOFVIDEOMEMORY);
  D3DDISPLAYMODE mode{};
  EXPECT_EQ(d3d->GetAdapterDisplayMode(0, &mode), D3DERR_NOTAVAILABLE);
  SetAdapterProfile(AdapterProfile{});
  EXPECT_EQ(device->TestCooperativeLevel(), D3D_OK);
  ASSERT_EQ(d3d->GetAdapterDisplayMode(0, &mode), D3D_OK);
  EXPECT_EQ(mode.Format, D3DFMT_X8R8G8B8);
  // Once the window has gone, presenting into it fails and hands nothing.
  UnregisterPresentTarget(window);
  EXPECT_NE(device->Present(nullptr, nullptr, window, nullptr), D3D_OK);
  EXPECT_EQ(target.presents, 0);
  device->Release();
  d3d->Release();
}

// Each phone window makes its device on its own frame thread when its first
// picture comes, so several windows opened together make their first
// devices at the same moment; the video system behind them starts only
// once and must not be started by two of them at a time (it crashed in the
// display connection's set-up).
TEST(GfxDisplay, DevicesMadeOnManyThreadsAtOnceStartTheVideoSystemOnce) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
  constexpr int kThreads = 8, kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    // Every round begins with the video system stopped, as in a fresh
    // program.
    while (SDL_WasInit(SDL_INIT_VIDEO) != 0) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    std::atomic<int> ready{0}, made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();  // bounded: every thread arrives
        if (IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION)) {
          ++made;
          d3d->Release();
        }
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(made.load(), kThreads) << "round " << round;
    EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
  }
}

// The video system starts only for a device that draws into a window
// through it: devices of windows that take their pictures themselves (every
// phone window) leave it stopped.
TEST(GfxDisplay, OnlyADeviceForAWindowWithoutItsOwnTargetStartsTheVideoSystem) {
  vxtest::X11TestWindow native(8, 4);
  if (!native.ok()) GTEST_SKIP() << "needs a display";
  while (SDL_WasInit(SDL_INIT_VIDEO) != 0) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  const HWND own = reinterpret_cast<HWND>(uintptr_t{0x7a11});
  KeptTarget target(8, 4);
  RegisterPresentTarget(own, &target);
  IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
  ASSERT_NE(d3d, nullptr);
  IDirect3DDevice9* device = nullptr;
  ASSERT_EQ(MakeDevice(d3d, own, &device), D3D_OK);
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF204060, 1.0f, 0), D3D_OK);
  ASSERT_EQ(device->Present(nullptr, nullptr, own, nullptr), D3D_OK);
  ASSERT_EQ(target.presents, 1);
  EXPECT_EQ(target.At(7, 3), 0x204060u);
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);

  // The same Direct3D object then makes a device for a plain X window.
  IDirect3DDevice9* plain = nullptr;
  EXPECT_EQ(MakeDevice(d3d, native.handle<HWND>(), &plain), D3D_OK);
  EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u);
  if (plain != nullptr) plain->Release();
  device->Release();
  d3d->Release();
  UnregisterPresentTarget(own);
}

}  // namespace
}  // namespace gfx
