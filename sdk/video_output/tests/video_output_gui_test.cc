// Both outputs drawing into a real X11 window (run under xvfb-run): the
// window's pixels are read back from the X server after each frame.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/gfx/gfx.h"
#include "sdk/video_output/video_output.h"
#include "testing/x11_window/x11_window.h"

namespace video_output_interface {
namespace {

constexpr int kWinW = 320, kWinH = 240;

// Four quadrants: red, green / blue, white.
constexpr uint32_t kQuad[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
constexpr int kW = 64, kH = 48;

uint32_t QuadrantColour(int x, int y) { return kQuad[(y >= kH / 2 ? 2 : 0) + (x >= kW / 2 ? 1 : 0)]; }

std::vector<uint8_t> Bgra() {
  std::vector<uint8_t> px(kW * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint32_t c = QuadrantColour(x, y);
      uint8_t* p = &px[(y * kW + x) * 4];
      p[0] = c & 0xFF;
      p[1] = (c >> 8) & 0xFF;
      p[2] = (c >> 16) & 0xFF;
      p[3] = 255;
    }
  return px;
}

std::vector<uint8_t> Rgb24() {
  std::vector<uint8_t> px(kW * kH * 3);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint32_t c = QuadrantColour(x, y);
      uint8_t* p = &px[(y * kW + x) * 3];
      p[0] = (c >> 16) & 0xFF;
      p[1] = (c >> 8) & 0xFF;
      p[2] = c & 0xFF;
    }
  return px;
}

// BT.601 limited-range values of the four colours.
void Yuv(uint32_t c, uint8_t& y, uint8_t& u, uint8_t& v) {
  const double r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
  y = static_cast<uint8_t>(16 + 0.257 * r + 0.504 * g + 0.098 * b + 0.5);
  u = static_cast<uint8_t>(128 - 0.148 * r - 0.291 * g + 0.439 * b + 0.5);
  v = static_cast<uint8_t>(128 + 0.439 * r - 0.368 * g - 0.071 * b + 0.5);
}

struct Planar {
  std::vector<uint8_t> y, u, v, uv;  // I420 planes and the NV12 chroma
};

Planar Yuv420() {
  Planar p;
  p.y.resize(kW * kH);
  p.u.resize(kW * kH / 4);
  p.v.resize(kW * kH / 4);
  p.uv.resize(kW * kH / 2);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t Y, U, V;
      Yuv(QuadrantColour(x, y), Y, U, V);
      p.y[y * kW + x] = Y;
      if (y % 2 == 0 && x % 2 == 0) {
        p.u[(y / 2) * (kW / 2) + x / 2] = U;
        p.v[(y / 2) * (kW / 2) + x / 2] = V;
        p.uv[(y / 2) * kW + x] = U;
        p.uv[(y / 2) * kW + x + 1] = V;
      }
    }
  return p;
}

bool Near(uint32_t a, uint32_t b, int tol) {
  for (int s = 0; s < 24; s += 8) {
    const int d = static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF);
    if (d > tol || d < -tol) return false;
  }
  return true;
}

// Colours expected in the target's quadrants (TL, TR, BL, BR) after the
// picture is turned: 0 none, 1 a quarter turn counter-clockwise, 2 half,
// 3 a quarter turn clockwise.
constexpr uint32_t kTurned[4][4] = {
    {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF},
    {0x00FF00, 0xFFFFFF, 0xFF0000, 0x0000FF},
    {0xFFFFFF, 0x0000FF, 0x00FF00, 0xFF0000},
    {0x0000FF, 0xFF0000, 0xFFFFFF, 0x00FF00},
};

class VideoOutputGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win_.ok()) << "needs a display (run under xvfb-run)";
    gfx::SetAdapterProfile(gfx::AdapterProfile{});
  }
  // Checks the four quadrant centres of `t` and that (5, 5) outside it is
  // still the window's black.
  // Shows a frame and keeps it, to be shown again while a read waits for the
  // picture: a video output is handed frames all the time, and a loaded X
  // server has been seen to drop a single draw into a just-made window.
  int Show(IVideoOutputInterface& out, uint8_t* const planes[4], const int linesizes[4], int planes_count, int w,
           int h, const RECT* target, int rotation) {
    std::array<uint8_t*, 4> p{planes[0], planes[1], planes[2], planes[3]};
    std::array<int, 4> l{linesizes[0], linesizes[1], linesizes[2], linesizes[3]};
    const RECT t = *target;
    redraw_ = [&out, p, l, planes_count, w, h, t, rotation]() mutable {
      out.ShowFrame(p.data(), l.data(), planes_count, w, h, &t, rotation);
    };
    return out.ShowFrame(p.data(), l.data(), planes_count, w, h, &t, rotation);
  }
  void ExpectQuadrants(const RECT& t, const uint32_t want[4], int tol, const char* what) {
    const int qx[2] = {static_cast<int>(t.left + (t.right - t.left) / 4), static_cast<int>(t.left + 3 * (t.right - t.left) / 4)};
    const int qy[2] = {static_cast<int>(t.top + (t.bottom - t.top) / 4), static_cast<int>(t.top + 3 * (t.bottom - t.top) / 4)};
    for (int i = 0; i < 4; ++i) {
      const uint32_t got =
          win_.PixelWhen(qx[i % 2], qy[i / 2], [&](uint32_t v) { return Near(v, want[i], tol); }, redraw_);
      EXPECT_TRUE(Near(got, want[i], tol)) << what << " quadrant " << i << std::hex << " got " << got << " want "
                                           << want[i];
    }
    EXPECT_EQ(win_.Pixel(5, 5), 0u) << what;
  }
  vxtest::X11TestWindow win_{kWinW, kWinH};
  std::function<void()> redraw_;
};

TEST_F(VideoOutputGui, Direct3DOutputDrawsEveryRotationAndFormat) {
  EXPECT_EQ(IVideoOutputInterface::GetPlayerType(win_.handle<HWND>()), VIDEO_OUTPUT_TYPE_D3D9);
  const int creates = gfx::GetCallCounts().create_d3d;
  EXPECT_EQ(IVideoOutputInterface::GetPlayerType(nullptr), VIDEO_OUTPUT_TYPE_D3D9);  // cached, no new probe
  EXPECT_EQ(gfx::GetCallCounts().create_d3d, creates);

  const std::vector<uint8_t> bgra = Bgra();
  const std::vector<uint8_t> rgb = Rgb24();
  const Planar yuv = Yuv420();
  std::vector<uint8_t> packed(yuv.y);
  packed.insert(packed.end(), yuv.u.begin(), yuv.u.end());
  packed.insert(packed.end(), yuv.v.begin(), yuv.v.end());

  struct Format {
    int type;
    uint8_t* planes[4];
    int linesizes[4];
    int tol;
  } formats[] = {
      {2, {const_cast<uint8_t*>(bgra.data())}, {kW * 4}, 2},
      {1, {const_cast<uint8_t*>(rgb.data())}, {kW * 3}, 2},
      {0, {packed.data()}, {kW}, 12},
      {3, {const_cast<uint8_t*>(yuv.y.data()), const_cast<uint8_t*>(yuv.u.data()), const_cast<uint8_t*>(yuv.v.data())},
       {kW, kW / 2, kW / 2}, 12},
      {4, {const_cast<uint8_t*>(yuv.y.data()), const_cast<uint8_t*>(yuv.uv.data())}, {kW, kW}, 12},
  };
  const RECT target{40, 20, 280, 220};
  for (auto& f : formats) {
    auto out = IVideoOutputInterface::CreateVideoOutput(VIDEO_OUTPUT_TYPE_D3D9);
    ASSERT_EQ(out->Start(f.type, win_.handle<HWND>(), kW, kH), 0) << f.type;
    for (int rotation = 0; rotation < 4; ++rotation) {
      ASSERT_EQ(Show(*out, f.planes, f.linesizes, 4, kW, kH, &target, rotation), 0) << f.type;
      const std::string what = "type " + std::to_string(f.type) + " rotation " + std::to_string(rotation);
      ExpectQuadrants(target, kTurned[rotation], f.tol, what.c_str());
    }
    out->Stop();
  }
}

TEST_F(VideoOutputGui, Direct3DOutputResetsOnlyWhenTheTargetOrRotationChanges) {
  const std::vector<uint8_t> bgra = Bgra();
  uint8_t* planes[4] = {const_cast<uint8_t*>(bgra.data())};
  int linesizes[4] = {kW * 4};
  auto out = IVideoOutputInterface::CreateVideoOutput(VIDEO_OUTPUT_TYPE_D3D9);
  ASSERT_EQ(out->Start(2, win_.handle<HWND>(), kW, kH), 0);
  EXPECT_EQ(out->Start(2, win_.handle<HWND>(), kW, kH), -1);  // not idle
  const RECT a{0, 0, 160, 120}, b{10, 10, 170, 130};
  const int resets = gfx::GetCallCounts().reset;
  ASSERT_EQ(out->ShowFrame(planes, linesizes, 4, kW, kH, &a, 0), 0);  // differs from the zero rectangle
  EXPECT_EQ(gfx::GetCallCounts().reset, resets + 1);
  ASSERT_EQ(out->ShowFrame(planes, linesizes, 4, kW, kH, &a, 0), 0);
  EXPECT_EQ(gfx::GetCallCounts().reset, resets + 1);
  ASSERT_EQ(out->ShowFrame(planes, linesizes, 4, kW, kH, &b, 0), 0);
  EXPECT_EQ(gfx::GetCallCounts().reset, resets + 2);
  ASSERT_EQ(out->ShowFrame(planes, linesizes, 4, kW, kH, &b, 2), 0);
  EXPECT_EQ(gfx::GetCallCounts().reset, resets + 3);
  // A frame of another size is refused rather than read past its end.
  EXPECT_EQ(out->ShowFrame(planes, linesizes, 4, kW / 2, kH, &b, 2), -1);
  EXPECT_EQ(out->Stop(), 0);
  // Started again, the first frame draws at once.
  ASSERT_EQ(out->Start(2, win_.handle<HWND>(), kW, kH), 0);
  ASSERT_EQ(Show(*out, planes, linesizes, 4, kW, kH, &b, 2), 0);
  ExpectQuadrants(b, kTurned[2], 2, "restart");
  out->Stop();
}

TEST_F(VideoOutputGui, Direct3DOutputChecksPlanesAndTypes) {
  const Planar yuv = Yuv420();
  uint8_t* planes[4] = {const_cast<uint8_t*>(yuv.y.data()), const_cast<uint8_t*>(yuv.u.data()), nullptr, nullptr};
  int linesizes[4] = {kW, kW / 2, kW / 2, 0};
  const RECT t{0, 0, 64, 48};
  auto out = IVideoOutputInterface::CreateVideoOutput(VIDEO_OUTPUT_TYPE_D3D9);
  ASSERT_EQ(out->Start(3, win_.handle<HWND>(), kW, kH), 0);
  EXPECT_EQ(out->ShowFrame(planes, linesizes, 4, kW, kH, &t, 0), -1);  // planes[2] missing
  out->Stop();
  // Hardware surfaces cannot come here: refused like a missing device.
  EXPECT_EQ(out->Start(6, win_.handle<HWND>(), kW, kH), -1);
  // An unknown type starts (YV12 surface) but draws nothing.
  ASSERT_EQ(out->Start(7, win_.handle<HWND>(), kW, kH), 0);
  planes[2] = const_cast<uint8_t*>(yuv.v.data());
  EXPECT_EQ(out->ShowFrame(planes, linesizes, 4, kW, kH, &t, 0), -1);
  out->Stop();
}

TEST_F(VideoOutputGui, MultisamplingIsSkippedOnVirtualAdapters) {
  const std::vector<uint8_t> bgra = Bgra();
  uint8_t* planes[4] = {const_cast<uint8_t*>(bgra.data())};
  int linesizes[4] = {kW * 4};
  const RECT t{0, 0, 64, 48};
  struct Case {
    const char* description;
    uint32_t vendor;
    bool sampler_states;
  } cases[] = {
      {"Real GPU", 0x10DE, false},                       // 4x multisampling: no sampler states
      {"Microsoft Basic Render Driver", 0x10DE, true},
      {"Real GPU", 0x1414, true},
      {"VMware SVGA 3D", 0x10DE, true},
  };
  for (const auto& c : cases) {
    gfx::AdapterProfile profile;
    profile.description = c.description;
    profile.vendor_id = c.vendor;
    profile.multisample_quality_levels = 2;
    gfx::SetAdapterProfile(profile);
    auto out = IVideoOutputInterface::CreateVideoOutput(VIDEO_OUTPUT_TYPE_D3D9);
    ASSERT_EQ(out->Start(2, win_.handle<HWND>(), kW, kH), 0);
    const int before = gfx::GetCallCounts().set_sampler_state;
    ASSERT_EQ(out->ShowFrame(planes, linesizes, 4, kW, kH, &t, 0), 0);
    EXPECT_EQ(gfx::GetCallCounts().set_sampler_state > before, c.sampler_states) << c.description;
    out->Stop();
  }
  // A lost device fails every Present until the target changes.
  gfx::AdapterProfile lost;
  lost.present_result = gfx::D3DERR_DEVICELOST;
  gfx::SetAdapterProfile(lost);
  auto out = IVideoOutputInterface::CreateVideoOutput(VIDEO_OUTPUT_TYPE_D3D9);
  ASSERT_EQ(out->Start(2, win_.handle<HWND>(), kW, kH), 0);
  EXPECT_EQ(out->ShowFrame(planes, linesizes, 4, kW, kH, &t, 0), -1);
  out->Stop();
}

TEST_F(VideoOutputGui, SdlOutputDrawsRotationsAndFollowsSizeChanges) {
  const std::vector<uint8_t> bgra = Bgra();
  uint8_t* planes[4] = {const_cast<uint8_t*>(bgra.data())};
  int linesizes[4] = {kW * 4};
  auto out = IVideoOutputInterface::CreateVideoOutput(VIDEO_OUTPUT_TYPE_SDL);
  EXPECT_EQ(out->Start(6, win_.handle<HWND>(), kW, kH), -1);  // refused, still idle
  ASSERT_EQ(out->Start(2, win_.handle<HWND>(), kW, kH), 0);
  const RECT target{40, 20, 280, 220};
  ASSERT_EQ(Show(*out, planes, linesizes, 4, kW, kH, &target, 0), 0);
  ExpectQuadrants(target, kTurned[0], 2, "sdl 0");
  ASSERT_EQ(Show(*out, planes, linesizes, 4, kW, kH, &target, 2), 0);
  ExpectQuadrants(target, kTurned[2], 2, "sdl 2");
  // SDL turns clockwise: rotation 1 here is a quarter turn clockwise, drawn
  // in a rectangle of swapped sides centred on the target's centre.
  ASSERT_EQ(Show(*out, planes, linesizes, 4, kW, kH, &target, 1), 0);
  const RECT turned{60, 0, 260, 240};
  ExpectQuadrants(turned, kTurned[3], 2, "sdl 1");

  // Half the size: the texture is made again and the frame still fills the target.
  std::vector<uint8_t> small(kW / 2 * kH / 2 * 4);
  for (int y = 0; y < kH / 2; ++y)
    for (int x = 0; x < kW / 2; ++x) std::memcpy(&small[(y * kW / 2 + x) * 4], &bgra[((2 * y) * kW + 2 * x) * 4], 4);
  planes[0] = small.data();
  ASSERT_EQ(Show(*out, planes, linesizes, 4, kW / 2, kH / 2, &target, 0), 0);
  ExpectQuadrants(target, kTurned[0], 2, "sdl half size");
  // A size no texture can have is refused; the next frame of a usable size
  // is drawn again.
  EXPECT_EQ(out->ShowFrame(planes, linesizes, 4, 0, 0, &target, 0), -1);
  ASSERT_EQ(Show(*out, planes, linesizes, 4, kW / 2, kH / 2, &target, 0), 0);
  ExpectQuadrants(target, kTurned[0], 2, "sdl after a refused size");
  out->Stop();
  out->Stop();  // idle: nothing happens
  ASSERT_EQ(out->Start(2, win_.handle<HWND>(), kW, kH), 0);
  out->Stop();
}

}  // namespace
}  // namespace video_output_interface
